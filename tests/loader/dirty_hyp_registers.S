// loader.dirty_hyp_registers: before a HYP entry, the hypervisor registers
// that the image's hypervisor stub must reset get values that a firmware might
// leave, none of which stops the image's own work in SVC: HCR traps that the
// image never meets (ACTLR and implementation-defined registers, ID group 0,
// forced broadcast), HSTR traps of c9-c11 and c13, HCPTR traps of the
// floating-point unit, HDCR debug and monitor traps with HPMN 2, and VPIDR and
// VMPIDR one bit away from MIDR and MPIDR (the same processor-table row).

#define HCR_DIRTY ((1 << 21) | (1 << 20) | (1 << 15) | (1 << 10) | (1 << 9) | (1 << 2))
#define HSTR_DIRTY ((1 << 9) | (1 << 10) | (1 << 11) | (1 << 13))
#define HCPTR_DIRTY ((1 << 10) | (1 << 11) | (1 << 15))
#define HDCR_DIRTY ((1 << 11) | (1 << 10) | (1 << 9) | (1 << 6) | (1 << 5) | 2)

	.syntax unified
	.arm
	.arch armv7-a
	.arch_extension virt
	.text

	.global dirty_hyp_registers
	.type dirty_hyp_registers, %function
dirty_hyp_registers:
	ldr	r0, =HCR_DIRTY
	mcr	p15, 4, r0, c1, c1, 0		// HCR
	ldr	r0, =HSTR_DIRTY
	mcr	p15, 4, r0, c1, c1, 3		// HSTR
	mrc	p15, 4, r0, c1, c1, 2		// HCPTR
	ldr	r1, =HCPTR_DIRTY
	orr	r0, r0, r1
	mcr	p15, 4, r0, c1, c1, 2
	ldr	r0, =HDCR_DIRTY
	mcr	p15, 4, r0, c1, c1, 1		// HDCR
	mrc	p15, 0, r0, c0, c0, 0		// MIDR
	eor	r0, r0, #1
	mcr	p15, 4, r0, c0, c0, 0		// VPIDR
	mrc	p15, 0, r0, c0, c0, 5		// MPIDR
	eor	r0, r0, #0x100
	mcr	p15, 4, r0, c0, c0, 5		// VMPIDR
	isb
	bx	lr
	.ltorg
	.size dirty_hyp_registers, . - dirty_hyp_registers
