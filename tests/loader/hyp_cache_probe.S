// Probe of the image's cache operations in HYP mode, where the re-entry from
// the EFI stub may run them: with HSCTLR.CP15BEN and SCTLR.CP15BEN clear, the
// image's clean_caches and disable_caches are called in HYP mode, with the
// clean recorder's vectors (clean_recorder.S) reporting any exception. QEMU
// does not refuse CP15 barriers with CP15BEN clear, so the probe also hands
// back HSCTLR: its CP15BEN must be set afterwards.
//
// probe_hyp_cache_ops(r0 = clean_caches, r1 = disable_caches, r2 = start,
// r3 = end of the range to clean) returns HSCTLR after the calls.

#define CP15BEN 0x20
#define KERNEL_ADDRESS 0x40008000

	.syntax unified
	.arm
	.arch armv7-a
	.arch_extension virt
	.text

	.global probe_hyp_cache_ops
	.type probe_hyp_cache_ops, %function
probe_hyp_cache_ops:
	push	{r4-r11, lr}
	mov	r6, r0
	mov	r7, r1
	adr	r0, clean_recorder_vectors_address
	ldr	r1, [r0]
	add	r0, r0, r1
	mcr	p15, 4, r0, c12, c0, 0		// HVBAR
	mrc	p15, 4, r0, c1, c0, 0		// HSCTLR
	bic	r0, r0, #CP15BEN
	mcr	p15, 4, r0, c1, c0, 0
	mrc	p15, 0, r0, c1, c0, 0		// SCTLR
	bic	r0, r0, #CP15BEN
	mcr	p15, 0, r0, c1, c0, 0
	isb
	ldr	r4, =KERNEL_ADDRESS		// caches_deferred clear
	mov	r0, r2
	mov	r1, r3
	blx	r6				// clean_caches: keeps r4, r6-r8
	blx	r7				// disable_caches
	mrc	p15, 4, r0, c1, c0, 0
	pop	{r4-r11, pc}
clean_recorder_vectors_address:
	.word	clean_recorder_vectors - clean_recorder_vectors_address
	.ltorg
	.size probe_hyp_cache_ops, . - probe_hyp_cache_ops
