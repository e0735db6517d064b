// ARMv4 and ARMv5 processors with an MMU: ARM720T, ARM926EJ-S, StrongARM,
// Marvell and the generic ARMv4T/ARMv5TE/ARMv5TEJ rows. ARM11 enters through
// enable_v6_mmu, which ends here.

#include "boot/arm_registers.h"

    .arm

    .section .text.cache_enable.v4, "ax"
func enable_v4_mmu
    mov r11, lr
    mov r0, #SECTION_ATTRS_V4
    bl build_section_map
    mov r0, #0
    drain_write_buffer r0
    invalidate_tlb r0
    read_sctlr r0
    orr r0, r0, #(SCTLR_I_BIT | SCTLR_RR_BIT)
    orr r0, r0, #(SCTLR_BIT4 | SCTLR_CP15BEN_BIT)
    bl turn_on_mmu
    mov r0, #0
    invalidate_tlb r0
    mov pc, r11
endfunc enable_v4_mmu

    .section .text.cache_disable.v4, "ax"
func disable_v4_mmu
    read_sctlr r0
    bic r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
    write_sctlr r0
    mov r0, #0
    invalidate_caches r0
    invalidate_tlb r0
    mov pc, lr
endfunc disable_v4_mmu

    .section .text.cache_clean.v4, "ax"
// Cleans by reading a cache's worth of the image's own code, which evicts
// every dirty line. While caches are deferred the boot core has written only
// with the data cache off, but a boot loader may have left the instruction
// cache on: the moved copy still needs it invalidated.
func clean_v4
    tst r4, #CACHE_DEFERRED_BIT
    bne 3f
    mov r2, #CTR_V4_DEFAULT_SIZE        // size and line without a cache type register
    mov r3, #CTR_V4_DEFAULT_LINE
    read_ctr r5
    cmp r5, r9                          // no cache type register: reads as MIDR
    beq 1f
    mov r10, r5, lsr #CTR_V4_SIZE_SHIFT
    and r10, r10, #CTR_V4_SIZE_MASK
    mov r2, #CTR_V4_SIZE_UNIT
    mov r2, r2, lsl r10
    tst r5, #CTR_V4_MULTIPLIER_BIT
    addne r2, r2, r2, lsr #1
    mov r10, r5, lsr #CTR_V4_LINE_SHIFT
    and r10, r10, #CTR_V4_LINE_MASK
    mov r3, #CTR_V4_LINE_UNIT
    mov r3, r3, lsl r10
1:
    adr r11, clean_v4
    bic r11, r11, #0x3f
    add r12, r11, r2
2:
    ldr r10, [r11], r3
    cmp r11, r12
    blo 2b
    mov r0, #0
    invalidate_icache r0
    invalidate_dcache r0
    drain_write_buffer r0
    mov pc, lr
3:
    mov r0, #0
    invalidate_icache r0
    drain_write_buffer r0
    mov pc, lr
endfunc clean_v4

// While caches are deferred only the instruction cache is invalidated.
func clean_v5tej
    tst r4, #CACHE_DEFERRED_BIT
    bne 2f
1:
    mrc p15, 0, APSR_nzcv, c7, c14, 3   // test, clean and invalidate: Z when clean
    bne 1b
2:
    mov r0, #0
    invalidate_icache r0
    drain_write_buffer r0
    mov pc, lr
endfunc clean_v5tej
