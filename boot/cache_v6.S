// ARM11 (ARMv6).

#include "boot/arm_registers.h"

    .arm

    .section .text.cache_enable.v6, "ax"
func enable_v6_mmu
    read_sctlr r0
    bic r0, r0, #SCTLR_A_BIT
    orr r0, r0, #SCTLR_U_BIT
    write_sctlr r0
    b enable_v4_mmu
endfunc enable_v6_mmu

    .section .text.cache_clean.v6, "ax"
func clean_v6
    mov r0, #0
    tst r4, #CACHE_DEFERRED_BIT
    bne 1f
    mcr p15, 0, r0, c7, c14, 0          // clean and invalidate data cache
    invalidate_icache r0
    mcr p15, 0, r0, c7, c15, 0          // clean and invalidate unified cache
    drain_write_buffer r0
    mov pc, lr
1:
    invalidate_icache r0
    drain_write_buffer r0
    mov pc, lr
endfunc clean_v6
