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
// r0 = start, r1 = end (excluded). Cleans the data cache line by line over the
// range (clean data cache entry by address), then invalidates the instruction
// cache: only the range's lines are written back and no line is invalidated,
// so nothing that was written with caches on is lost, inside the range or
// outside it. (Evicting the cache by reading a cache's worth of memory would
// need memory that nothing wrote with caches on: after a short move the
// moved copy lies right above the old image's code.) The line size comes
// from the cache type register; a processor without one (StrongARM: 32-byte
// lines) reads 0 or the main ID there. The range's last byte decides, not its
// end: a range that reaches the top of the address space ends at 0. Empty and
// reversed ranges clean nothing. While caches are deferred the boot core has
// written only with the data cache off, but a boot loader may have left the
// instruction cache on: the moved copy still needs it invalidated.
func clean_v4
    tst r4, #CACHE_DEFERRED_BIT
    bne 3f
    mov r3, #CTR_V4_ABSENT_LINE
    read_ctr r5
    cmp r5, #0
    cmpne r5, r9
    beq 1f
    mov r5, r5, lsr #CTR_V4_LINE_SHIFT
    and r5, r5, #CTR_V4_LINE_MASK
    mov r3, #CTR_V4_LINE_UNIT
    mov r3, r3, lsl r5                  // line size in bytes
1:
    cmp r0, r1
    beq 3f
    sub r1, r1, #1                      // last byte
    cmp r0, r1
    bhi 3f
    sub r2, r3, #1
    bic r0, r0, r2                      // first line
    bic r1, r1, r2                      // last line
2:
    mcr p15, 0, r0, c7, c10, 1          // clean data cache entry
    cmp r0, r1
    add r0, r0, r3
    bne 2b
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
