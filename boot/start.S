// Raw entry: from the boot header's branch to the cache decision. Runs without
// a stack until the RAM base check. Registers kept from here to the kernel
// start: r7 machine type, r8 tree pointer, r4 kernel address with
// caches_deferred in bit 0; the entry CPSR is held in SPSR_svc. Until the
// switch to SVC everything stays in r0-r7, which no mode banks (FIQ mode
// banks r8-r12).

#include "boot/arm_registers.h"

    .section .text.raw_boot_start, "ax"
    .arm

func raw_boot_start
    mrs r6, cpsr                        // entry state
    bl setup_hypervisor_stub            // returns at once outside HYP mode
    mov r7, r1                          // machine type
    mov r5, r2                          // tree pointer

    tst r6, #PSR_MODE_LOW_BITS          // user mode: ask the debugger for SVC
    bne 1f
    mov r0, #SEMIHOSTING_ENTER_SVC
    svc SEMIHOSTING_SVC
1:
    mrs r0, cpsr
    and r1, r0, #PSR_MODE_MASK
    bic r0, r0, #PSR_MODE_MASK
    orr r0, r0, #PSR_SVC_MASKED
    cmp r1, #PSR_MODE_HYP
    orreq r0, r0, #PSR_A_BIT            // leave HYP with an exception return
    adreq r1, 3f
    beq leave_hyp_mode
    msr cpsr_c, r0                      // mode, T, F and I; A keeps its entry value
3:
    msr spsr_cxsf, r6                   // the entry state, for the kernel start
    mov r8, r5

    // A boot loader that loaded only part of the file leaves the initialised
    // data at its end (the address table first) missing: the file's last word
    // must be the one the link put there.
    adr_far sp, stack_top
    adr_far r0, image_end_marker
    ldr r0, [r0]
    ldr r1, 5f
    cmp r0, r1
    adrne r0, 6f
    bne halt_with_message

    // Kernel address: the RAM base that the tree confirms for a guess of
    // the running address rounded down to 128 MiB, plus the kernel offset.
    mov r0, pc
    and r0, r0, #RAM_BASE_GUESS_MASK
    mov r1, r8
    adr_far sp, stack_top
    bl choose_ram_base
    add r4, r0, #KERNEL_OFFSET

    // The section table goes 16 KiB below the kernel address. Where that
    // could land on the running image, enable caches only after the move.
    mov r0, pc
    adr_far r1, bss_end
    add r1, r1, #(CACHE_DEFERRAL_MARGIN & 0xff000000)
    add r1, r1, #(CACHE_DEFERRAL_MARGIN & 0x00ff0000)
    add r1, r1, #(CACHE_DEFERRAL_MARGIN & 0x0000ff00)
    add r1, r1, #(CACHE_DEFERRAL_MARGIN & 0x000000ff)
    cmp r0, r4
    bhs 4f
    cmp r4, r1
    orrlo r4, r4, #CACHE_DEFERRED_BIT
    blo recheck_placement
4:
    bl enable_caches
    b recheck_placement
5:
    .word image_end_address
6:
    .asciz "Incomplete boot image: its end is missing (the boot loader loaded only part of the file)"
    .balign 4
endfunc raw_boot_start
    .ltorg
