// The test loader's clean recorder: a minimal hypervisor that traps the boot
// image's cache maintenance to the point of coherency (HCR.TPC) from SVC and
// records each line (record_trapped_operation in clean_recorder.cpp), so that
// a case can check what the image cleaned. QEMU models no caches, but its
// ARMv8 cores (-cpu max) honour HCR.TPC for DCCIMVAC.
//
// install_clean_recorder() is called in HYP mode and returns in SVC mode
// (IRQ, FIQ and aborts masked) on the same stack.

#define HCR_TPC (1 << 23)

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
	ldr	r0, =HCR_TPC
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

// A trapped MCR: record_trapped_operation(HSR, value of its Rt), then return
// past the instruction.
	.type recorder_trap, %function
recorder_trap:
	push	{r0-r12, lr}
	mrc	p15, 4, r0, c5, c2, 0		// HSR
	ubfx	r2, r0, #5, #4			// Rt
	mov	r1, #0
	cmp	r2, #12
	ldrls	r1, [sp, r2, lsl #2]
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

	.bss
	.balign 8
	.space	1024
recorder_stack_top:
