// Re-entry from the EFI stub after ExitBootServices: bring the processor into
// the state that the common tail expects and join it at the fix-up. No RAM
// base check and no move: the stub reserved the kernel's memory apart from
// the image.

#include "boot/arm_registers.h"

    .section .text.resume_from_efi_stub, "ax"
    .arm
    .arch armv7-a
    .arch_extension virt

// r0 = kernel address, r1 = tree, r2 = tree size. Never returns.
func resume_from_efi_stub
    mov r4, r0
    mov r8, r1
    mov r6, r2                          // kept across the cache calls

    // The stretch from the cache dispatcher to the end of this routine is
    // all the code that may run with the caches in another state.
    adr_far r0, cache_stretch_start
    adr_far r1, cache_stretch_end
    bl clean_caches
    // And everything that the stub and the firmware wrote for the kernel,
    // which it reads with its caches off.
    bl clean_data_cache_by_set_way

    mrs r0, cpsr
    and r1, r0, #PSR_MODE_MASK
    cmp r1, #PSR_MODE_SYS               // System mode has no SPSR: start_kernel
    msrne spsr_cxsf, r0                 // the entry state for the common tail
    cmp r1, #PSR_MODE_HYP
    bne 3f
    read_hsctlr r1
    tst r1, #HSCTLR_M_BIT
    beq 1f
    // HYP with the firmware's HYP translation: stay in HYP; the final
    // hypervisor call enters the kernel through the HYP-mode call entry.
    bic r1, r1, #HSCTLR_TE_BIT
    write_hsctlr r1
    adr_far r1, kernel_entry_hyp_vectors
    write_hvbar r1
    isb
    b 4f
1:
    // HYP without translation: install the stub and unpack in SVC.
    bl setup_hypervisor_stub
    mrs r0, cpsr
    bic r0, r0, #PSR_MODE_MASK
    orr r0, r0, #PSR_SVC_MASKED
    orr r0, r0, #PSR_A_BIT
    adr r1, 2f
    b leave_hyp_mode
2:
    mov r0, #PSR_MODE_HYP
    msr spsr_cxsf, r0                   // start the kernel through HYP
    orr r4, r4, #CACHE_DEFERRED_BIT
    b 4f
3:
    read_sctlr r1
    tst r1, #SCTLR_M_BIT
    orreq r4, r4, #CACHE_DEFERRED_BIT   // no translation: the boot core's own map
4:
    mov r0, r8
    add r1, r8, r6
    bl clean_caches
    adr_far sp, stack_top
    mov_complement r7, NO_MACHINE_TYPE
    b finish_setup_in_place
endfunc resume_from_efi_stub
