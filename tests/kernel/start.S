// Entry of the test kernel: records the hand-off state before anything can
// change it, puts the stack at the top of the kernel's own bytes and calls
// kernel_main with the record. Linked at 0, run wherever it was unpacked.

#define MODE_MASK 0x1f
#define MODE_HYP 0x1a

	.syntax unified
	.arm
	.section .text.entry, "ax", %progbits
	.global kernel_entry
	.type kernel_entry, %function
kernel_entry:
	mov	r4, r0
	mov	r5, r1
	mov	r6, r2
	mrs	r7, cpsr
	mrc	p15, 0, r8, c1, c0, 0		// SCTLR
	mov	r9, #0
	mov	r10, #0
	and	r3, r7, #MODE_MASK
	cmp	r3, #MODE_HYP
	mrceq	p15, 4, r9, c1, c0, 0		// HSCTLR
	mrceq	p15, 4, r10, c12, c0, 0		// HVBAR
	adr	r11, kernel_entry		// run-time address of the first byte
	ldr	r3, .Lstack_offset
.Lstack_base:
	add	sp, pc, r3
	// The record, lowest address first: r0, r1, r2, CPSR, SCTLR, HSCTLR, HVBAR, address.
	push	{r4-r11}
	mov	r0, sp
	bl	kernel_main
1:	b	1b
.Lstack_offset:
	.word	kernel_stack_top - (.Lstack_base + 8)
	.size kernel_entry, . - kernel_entry
