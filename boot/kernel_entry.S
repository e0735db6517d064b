// The kernel start: directly, or in HYP mode through the second HYP vector
// table.

#include "boot/arm_registers.h"

    .section .text.kernel_entry, "ax"
    .arm
    .arch armv7-a
    .arch_extension virt

// Through the hypervisor-trap entry a call from SVC starts the kernel in HYP
// mode; a hypervisor call made in HYP mode first turns HYP translation off.
    .balign 32
    .global kernel_entry_hyp_vectors
    .type kernel_entry_hyp_vectors, %function
kernel_entry_hyp_vectors:
    b .                                 // not used
    b .                                 // undefined instruction
    b leave_hyp_mmu                     // hypervisor call in HYP mode
    b .                                 // prefetch abort
    b .                                 // data abort
    b start_unpacked_kernel             // hyp trap
    b .                                 // IRQ
    b .                                 // FIQ
    .size kernel_entry_hyp_vectors, . - kernel_entry_hyp_vectors

// r4 = kernel address, r7 = machine type, r8 = tree pointer.
func start_unpacked_kernel
    mov r0, #0
    mov r1, r7
    mov r2, r8
    mov pc, r4
endfunc start_unpacked_kernel

func leave_hyp_mmu
    read_hsctlr r0
    bic r0, r0, #(HSCTLR_M_BIT | HSCTLR_C_BIT)
    write_hsctlr r0
    isb
    b start_unpacked_kernel
endfunc leave_hyp_mmu
