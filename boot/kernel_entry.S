// The kernel start: directly, or in HYP mode through the second HYP vector
// table. Everything that runs after disable_caches lies here, in the stretch
// that the re-entry from the EFI stub cleans.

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

// The common tail's last step: the entry state in the SPSR says whether the
// kernel starts through HYP mode. System mode has no SPSR: a firmware that
// ran there starts the kernel directly, in System mode.
func start_kernel
    mrs r0, cpsr
    and r0, r0, #PSR_MODE_MASK
    cmp r0, #PSR_MODE_SYS
    beq start_unpacked_kernel
    mrs r0, spsr
    and r0, r0, #PSR_MODE_MASK
    cmp r0, #PSR_MODE_HYP
    bne start_unpacked_kernel
endfunc start_kernel
    // falls through

// Entered in HYP: the kernel starts there too. From SVC the request points
// HVBAR at kernel_entry_hyp_vectors and the second hypervisor call enters
// start_unpacked_kernel through its hypervisor-trap entry; made in HYP mode
// with that table installed, the request's own call enters leave_hyp_mmu.
// (The request is made here rather than through request_hyp_vector_base, so
// that all this code lies in the stretch.)
func start_unpacked_kernel_in_hyp
    adr r1, kernel_entry_hyp_vectors
    mov r0, #HYP_STUB_SET_VECTORS
    hvc #0
    hvc #0
1:
    b 1b
endfunc start_unpacked_kernel_in_hyp
