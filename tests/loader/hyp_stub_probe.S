// Probe of the image's hypervisor stub alone: installed from HYP by the
// image's own setup_hypervisor_stub, then driven from SVC with hypervisor
// calls, the way the image's start code uses it.
//
// probe_hyp_stub(r0 = run-time address of the image's setup_hypervisor_stub)
// is called in HYP mode and returns in SVC mode (IRQ, FIQ and aborts masked)
// with r0 = 0 when every request behaved, else the number of the step that
// went wrong:
//   1  an unknown request (7) did not answer 0x0badca11
//   2  request 0 (set HVBAR) did not answer 0 after the unknown request,
//      which therefore had moved HVBAR
//   3  the next hypervisor call did not reach the table that request 0 named

#define HYP_STUB_BAD_REQUEST 0x0badca11
#define PROBE_REACHED 0x600d

	.syntax unified
	.arm
	.arch armv7-a
	.arch_extension virt
	.text

	.global probe_hyp_stub
	.type probe_hyp_stub, %function
probe_hyp_stub:
	push	{r4-r9, lr}
	mov	r4, sp
	blx	r0				// keeps r0-r9
	msr	sp_svc, r4			// the same stack after the switch
	mrs	r5, cpsr
	bic	r5, r5, #0x1f
	orr	r5, r5, #0xd3
	orr	r5, r5, #0x100
	msr	spsr_cxsf, r5
	adr	r5, 1f
	msr	elr_hyp, r5
	eret
1:
	mov	r0, #7
	hvc	#0
	ldr	r1, =HYP_STUB_BAD_REQUEST
	cmp	r0, r1
	movne	r0, #1
	bne	9f

	mov	r0, #0
	adr	r1, probe_vectors
	hvc	#0
	cmp	r0, #0
	movne	r0, #2
	bne	9f

	mov	r0, #7
	hvc	#0
	ldr	r1, =PROBE_REACHED
	cmp	r0, r1
	movne	r0, #3
	moveq	r0, #0
9:
	pop	{r4-r9, pc}
	.ltorg
	.size probe_hyp_stub, . - probe_hyp_stub

// A HYP vector table whose hyp-trap entry answers PROBE_REACHED.
	.balign 32
	.type probe_vectors, %function
probe_vectors:
	.rept 5
	b	.
	.endr
	b	probe_trap
	b	.
	b	.
	.size probe_vectors, . - probe_vectors

	.type probe_trap, %function
probe_trap:
	ldr	r0, =PROBE_REACHED
	eret
	.ltorg
	.size probe_trap, . - probe_trap
