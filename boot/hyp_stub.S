// The hypervisor stub for a boot that begins in HYP mode: the boot core works
// in SVC, and HYP keeps a vector table whose hypervisor-trap entry lets SVC
// code move the HYP vector base, so that the kernel can be started in HYP.

#include "boot/arm_registers.h"

    .section .text.hyp_stub, "ax"
    .arm
    .arch armv7-a
    .arch_extension virt

    .balign 32
    .global hypervisor_stub_vectors
    .type hypervisor_stub_vectors, %function
hypervisor_stub_vectors:
    b .                                 // not used
    b .                                 // undefined instruction
    b .                                 // hypervisor call in HYP mode
    b .                                 // prefetch abort
    b .                                 // data abort
    b hypervisor_stub_trap              // hyp trap: a hypervisor call from SVC
    b .                                 // IRQ
    b .                                 // FIQ
    .size hypervisor_stub_vectors, . - hypervisor_stub_vectors

// Request 0 sets HVBAR to r1 and answers 0; any other request answers
// HYP_STUB_BAD_REQUEST.
func hypervisor_stub_trap
    cmp r0, #HYP_STUB_SET_VECTORS
    bne 1f
    write_hvbar r1
    mov r0, #0
    eret
1:
    ldr r0, 2f
    eret
2:
    .word HYP_STUB_BAD_REQUEST
endfunc hypervisor_stub_trap

// r0 = address of a HYP vector table. Uses r0 and r1.
func request_hyp_vector_base
    mov r1, r0
    mov r0, #HYP_STUB_SET_VECTORS
    hvc #0
    mov pc, lr
endfunc request_hyp_vector_base

// Outside HYP mode returns at once: this test is ARMv4 code, which every core
// runs. In HYP installs the stub: no traps to HYP, HYP translation and caches
// off, PL1 sees the processor's own IDs. Keeps r0-r9; uses r10, r11 and lr
// only; no stack.
func setup_hypervisor_stub
    mrs r10, cpsr
    and r10, r10, #PSR_MODE_MASK
    cmp r10, #PSR_MODE_HYP
    movne pc, lr
endfunc setup_hypervisor_stub
    // falls through

func install_hypervisor_stub
    adr r10, hypervisor_stub_vectors
    write_hvbar r10
    mov r10, #0
    mcr p15, 4, r10, c1, c1, 0          // HCR
    mcr p15, 4, r10, c1, c1, 2          // HCPTR
    mcr p15, 4, r10, c1, c1, 3          // HSTR
    write_hsctlr r10
    mrc p15, 4, r10, c1, c1, 1          // HDCR: keep HPMN only
    and r10, r10, #HDCR_HPMN_MASK
    mcr p15, 4, r10, c1, c1, 1

    read_sctlr r10
    orr r10, r10, #SCTLR_CP15BEN_BIT
    bic r10, r10, #(SCTLR_ITD_BIT | SCTLR_SED_BIT)
    bic r10, r10, #(SCTLR_WXN_BIT | SCTLR_UWXN_BIT)
    write_sctlr r10

    read_midr r10
    mcr p15, 4, r10, c0, c0, 0          // VPIDR
    mrc p15, 0, r10, c0, c0, 5          // MPIDR
    mcr p15, 4, r10, c0, c0, 5          // VMPIDR

    mrc p15, 0, r10, c0, c1, 1          // ID_PFR1
    movs r10, r10, lsr #ID_PFR1_GIC_SYSTEM_REGISTERS_SHIFT
    beq 1f
    mrc p15, 4, r10, c12, c9, 5         // ICC_HSRE
    orr r10, r10, #(ICC_HSRE_SRE_BIT | ICC_HSRE_ENABLE_BIT)
    mcr p15, 4, r10, c12, c9, 5
    isb
    mrc p15, 4, r10, c12, c9, 5
    tst r10, #ICC_HSRE_SRE_BIT
    beq 1f
    mov r10, #0
    mcr p15, 4, r10, c12, c11, 0        // ICH_HCR
1:
    mov pc, lr
endfunc install_hypervisor_stub

// Leaves HYP mode with an exception return: r0 = the new CPSR, r1 = where to
// continue.
func leave_hyp_mode
    msr spsr_cxsf, r0
    msr elr_hyp, r1
    eret
endfunc leave_hyp_mode
