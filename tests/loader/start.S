// Entry, exception vectors and the final jump of the test loader. Linked at 0,
// run wherever QEMU put it. The vectors serve the user-mode case: an SVC with
// r0 = 0x17 (the semihosting request to enter supervisor mode) returns to the
// caller in SVC mode; any other exception is reported and ends the run.

#define SEMIHOSTING_ENTER_SVC 0x17

	.syntax unified
	.arm
	.section .text.entry, "ax", %progbits
	.global loader_entry
	.type loader_entry, %function
loader_entry:
	ldr	r3, .Lstack_offset
.Lstack_base:
	add	sp, pc, r3
	bl	loader_main			// r0-r2 as QEMU handed them
1:	b	1b
.Lstack_offset:
	.word	loader_stack_top - (.Lstack_base + 8)
	.size loader_entry, . - loader_entry

// call_in_system_mode(function, r0, r1, r2 for it): from SVC, switches to
// System mode (the masks kept), on the same stack, and calls the function,
// which does not return.
	.text
	.global call_in_system_mode
	.type call_in_system_mode, %function
call_in_system_mode:
	mov	ip, r0
	mov	r0, r1
	mov	r1, r2
	mov	r2, r3
	mov	r3, sp
	mrs	lr, cpsr
	orr	lr, lr, #0x1f			// System mode
	msr	cpsr_c, lr
	mov	sp, r3
	mov	lr, pc
	mov	pc, ip
1:	b	1b
	.size call_in_system_mode, . - call_in_system_mode

// enter_image(r0, r1, r2, entry in r3, [sp] = new CPSR or 0 to keep it)
	.text
	.global enter_image
	.type enter_image, %function
enter_image:
	ldr	ip, [sp]
	cmp	ip, #0
	msrne	cpsr_xc, ip
	mov	pc, r3
	.size enter_image, . - enter_image

	.balign 32
	.global loader_vectors
	.type loader_vectors, %function
loader_vectors:
	b	.
	b	undefined_entry
	b	svc_entry
	b	prefetch_abort_entry
	b	data_abort_entry
	b	.
	b	irq_entry
	b	fiq_entry
	.size loader_vectors, . - loader_vectors

	.type svc_entry, %function
svc_entry:
	cmp	r0, #SEMIHOSTING_ENTER_SVC
	moveq	pc, lr				// back to the caller, now in SVC mode
	mov	r0, #2
	b	exception_common
	.size svc_entry, . - svc_entry

	.type undefined_entry, %function
undefined_entry:
	mov	r0, #1
	b	exception_common
	.size undefined_entry, . - undefined_entry
	.type prefetch_abort_entry, %function
prefetch_abort_entry:
	mov	r0, #3
	b	exception_common
	.size prefetch_abort_entry, . - prefetch_abort_entry
	.type data_abort_entry, %function
data_abort_entry:
	mov	r0, #4
	b	exception_common
	.size data_abort_entry, . - data_abort_entry
	.type irq_entry, %function
irq_entry:
	mov	r0, #6
	b	exception_common
	.size irq_entry, . - irq_entry
	.type fiq_entry, %function
fiq_entry:
	mov	r0, #7
	b	exception_common
	.size fiq_entry, . - fiq_entry

// report_exception(vector index, return address, SPSR) on the loader's stack.
	.type exception_common, %function
exception_common:
	mov	r1, lr
	mrs	r2, spsr
	ldr	r3, .Lexception_stack_offset
.Lexception_stack_base:
	add	sp, pc, r3
	bl	report_exception
1:	b	1b
.Lexception_stack_offset:
	.word	loader_stack_top - (.Lexception_stack_base + 8)
	.size exception_common, . - exception_common
