// The test loader's clean recorder: a minimal hypervisor that traps the boot
// image's cache maintenance from SVC, to the point of coherency (HCR.TPC), by
// set and way (HCR.TSW) and to the point of unification (HCR.TPU), its TLB
// maintenance (HCR.TTLB) and its writes of the memory-system registers
// (HCR.TVM), and records them in order (record_trapped_operation in
// clean_recorder.cpp), performing the writes and invalidations for it, so
// that a case can check what the image cleaned and invalidated, and when.
// QEMU models no caches, but its ARMv8 cores (-cpu max) honour these traps.
//
// install_clean_recorder() is called in HYP mode and returns in SVC mode
// (IRQ, FIQ and aborts masked) on the same stack.

#define HCR_TRAPS ((1 << 22) | (1 << 23) | (1 << 24) | (1 << 25) | (1 << 26))  // TSW TPC TPU TTLB TVM

	.syntax unified
	.arm
	.arch armv7-a
	.arch_extension virt
	.text

	.global install_clean_recorder
	.type install_clean_recorder, %function
install_clean_recorder:
	adr	r0, clean_recorder_vectors
	mcr	p15, 4, r0, c12, c0, 0		// HVBAR
	ldr	r0, =HCR_TRAPS
	mcr	p15, 4, r0, c1, c1, 0		// HCR
	isb
	mov	r1, sp
	ldr	r0, .Lrecorder_stack_offset
.Lrecorder_stack_base:
	add	sp, pc, r0			// HYP's own stack for the trap handler
	msr	sp_svc, r1
	mov	r2, lr
	mrs	r0, cpsr
	bic	r0, r0, #0x1f
	orr	r0, r0, #0xd3
	orr	r0, r0, #0x100
	msr	spsr_cxsf, r0
	adr	r0, 1f
	msr	elr_hyp, r0
	eret
1:
	bx	r2
.Lrecorder_stack_offset:
	.word	recorder_stack_top - (.Lrecorder_stack_base + 8)
	.ltorg
	.size install_clean_recorder, . - install_clean_recorder

	.balign 32
	.global clean_recorder_vectors
	.type clean_recorder_vectors, %function
clean_recorder_vectors:
	b	.
	b	recorder_undefined
	b	recorder_hvc
	b	recorder_prefetch_abort
	b	recorder_data_abort
	b	recorder_trap
	b	recorder_irq
	b	recorder_fiq
	.size clean_recorder_vectors, . - clean_recorder_vectors

// A trapped MCR: record_trapped_operation(HSR, value of its Rt, its address),
// then return past the instruction.
	.type recorder_trap, %function
recorder_trap:
	push	{r0-r12, lr}
	mrc	p15, 4, r0, c5, c2, 0		// HSR
	ubfx	r2, r0, #5, #4			// Rt
	mov	r1, #0
	cmp	r2, #12
	ldrls	r1, [sp, r2, lsl #2]
	mrs	r2, elr_hyp
	bl	record_trapped_operation
	mrs	r0, elr_hyp
	add	r0, r0, #4
	msr	elr_hyp, r0
	pop	{r0-r12, lr}
	eret
	.size recorder_trap, . - recorder_trap

// Any other exception to HYP ends the run with a report.
	.type recorder_undefined, %function
recorder_undefined:
	mov	r0, #1
	b	recorder_unexpected
recorder_hvc:
	mov	r0, #2
	b	recorder_unexpected
recorder_prefetch_abort:
	mov	r0, #3
	b	recorder_unexpected
recorder_data_abort:
	mov	r0, #4
	b	recorder_unexpected
recorder_irq:
	mov	r0, #6
	b	recorder_unexpected
recorder_fiq:
	mov	r0, #7
recorder_unexpected:
	mrs	r1, elr_hyp
	mrs	r2, spsr
	ldr	r3, .Lrecorder_stack_offset_2
.Lrecorder_stack_base_2:
	add	sp, pc, r3
	bl	report_exception
	.size recorder_undefined, . - recorder_undefined
.Lrecorder_stack_offset_2:
	.word	recorder_stack_top - (.Lrecorder_stack_base_2 + 8)

// What the image asked for, done in HYP mode on its behalf.
	.macro performer name
	.global \name
	.type \name, %function
\name:
	.endm
	performer perform_sctlr_write
	mcr	p15, 0, r0, c1, c0, 0
	isb
	bx	lr
	.size perform_sctlr_write, . - perform_sctlr_write
	performer perform_ttbr0_write
	mcr	p15, 0, r0, c2, c0, 0
	bx	lr
	.size perform_ttbr0_write, . - perform_ttbr0_write
	performer perform_ttbcr_write
	mcr	p15, 0, r0, c2, c0, 2
	bx	lr
	.size perform_ttbcr_write, . - perform_ttbcr_write
	performer perform_dacr_write
	mcr	p15, 0, r0, c3, c0, 0
	bx	lr
	.size perform_dacr_write, . - perform_dacr_write
	performer perform_tlb_invalidate
	mcr	p15, 0, r0, c8, c7, 0		// TLBIALL: the PL1 regime's entries
	dsb
	isb
	bx	lr
	.size perform_tlb_invalidate, . - perform_tlb_invalidate
	performer perform_instruction_cache_invalidate
	mcr	p15, 0, r0, c7, c5, 0		// ICIALLU
	isb
	bx	lr
	.size perform_instruction_cache_invalidate, . - perform_instruction_cache_invalidate
// read_cache_size_id(level): CCSIDR of the data or unified cache at level.
	performer read_cache_size_id
	mrc	p15, 2, r1, c0, c0, 0		// CSSELR, as the image left it
	lsl	r0, r0, #1
	mcr	p15, 2, r0, c0, c0, 0
	isb
	mrc	p15, 1, r0, c0, c0, 0		// CCSIDR
	mcr	p15, 2, r1, c0, c0, 0
	isb
	bx	lr
	.size read_cache_size_id, . - read_cache_size_id

	.bss
	.balign 8
	.space	1024
recorder_stack_top:
