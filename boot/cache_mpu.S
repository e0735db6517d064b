// Processors with a protection unit instead of an MMU: ARM740T (unified
// cache) and ARM940T (separate instruction and data caches). Region 7 covers
// the whole 4 GiB, cacheable, bufferable, full access.

#include "boot/arm_registers.h"

#define REGION_4GIB_ENABLED 0x3f        // base 0, size field 31, enabled
#define REGION_7_BIT 0x80
#define REGION_7_FULL_ACCESS 0xc000

    .arm

    .section .text.cache_enable.mpu, "ax"
func enable_mpu_split
    mov r0, #REGION_4GIB_ENABLED
    mcr p15, 0, r0, c6, c7, 0           // region 7, data side
    mcr p15, 0, r0, c6, c7, 1           // region 7, instruction side
    mov r0, #REGION_7_BIT
    mcr p15, 0, r0, c2, c0, 0           // data cacheable
    mcr p15, 0, r0, c2, c0, 1           // instruction cacheable
    mcr p15, 0, r0, c3, c0, 0           // bufferable
    mov r0, #REGION_7_FULL_ACCESS
    mcr p15, 0, r0, c5, c0, 1           // instruction access permissions
    mcr p15, 0, r0, c5, c0, 0           // data access permissions
    mov r0, #0
    drain_write_buffer r0
    invalidate_icache r0
    invalidate_dcache r0
    read_sctlr r0
    orr r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_CP15BEN_BIT)
    orr r0, r0, #SCTLR_I_BIT
    write_sctlr r0
    mov r0, #0
    invalidate_icache r0
    invalidate_dcache r0
    mov pc, lr
endfunc enable_mpu_split

func enable_mpu_unified
    mov r0, #REGION_4GIB_ENABLED
    mcr p15, 0, r0, c6, c7, 0           // region 7
    mov r0, #REGION_7_BIT
    mcr p15, 0, r0, c2, c0, 0           // cacheable
    mcr p15, 0, r0, c3, c0, 0           // bufferable
    mov r0, #REGION_7_FULL_ACCESS
    mcr p15, 0, r0, c5, c0, 0           // access permissions
    mov r0, #0
    mcr p15, 0, r0, c7, c0, 0           // invalidate cache
    read_sctlr r0
    orr r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
    write_sctlr r0
    mov r0, #0
    mcr p15, 0, r0, c7, c0, 0
    mov pc, lr
endfunc enable_mpu_unified

    .section .text.cache_disable.mpu, "ax"
func disable_mpu_split
    read_sctlr r0
    bic r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
    write_sctlr r0
    mov r0, #0
    drain_write_buffer r0
    invalidate_dcache r0
    invalidate_icache r0
    mov pc, lr
endfunc disable_mpu_split

func disable_mpu_unified
    read_sctlr r0
    bic r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
    write_sctlr r0
    mov r0, #0
    mcr p15, 0, r0, c7, c0, 0           // invalidate cache
    mov pc, lr
endfunc disable_mpu_unified

    .section .text.cache_clean.mpu, "ax"
// Clean and invalidate every entry by index: 8 segments of 64 lines. While
// caches are deferred only the instruction cache is invalidated.
func clean_mpu_split
    tst r4, #CACHE_DEFERRED_BIT
    bne 3f
    mov r1, #(7 << 5)
1:
    mov r0, #(63 << 26)
2:
    orr r3, r0, r1
    mcr p15, 0, r3, c7, c14, 2
    subs r0, r0, #(1 << 26)
    bcs 2b
    subs r1, r1, #(1 << 5)
    bpl 1b
3:
    mov r0, #0
    invalidate_icache r0
    drain_write_buffer r0
    mov pc, lr
endfunc clean_mpu_split

func clean_mpu_unified
    tst r4, #CACHE_DEFERRED_BIT
    movne pc, lr
    mov r0, #0
    mcr p15, 0, r0, c7, c0, 0           // invalidate cache
    mov pc, lr
endfunc clean_mpu_unified
