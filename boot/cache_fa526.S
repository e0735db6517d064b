// Faraday FA526.

#include "boot/arm_registers.h"

    .arm

    .section .text.cache_enable.fa526, "ax"
func enable_fa526
    mov r11, lr
    mov r0, #SECTION_ATTRS_V4
    bl build_section_map
    mov r0, #0
    invalidate_caches r0
    drain_write_buffer r0
    invalidate_tlb r0
    read_sctlr r0
    orr r0, r0, #SCTLR_I_BIT
    bl turn_on_mmu
    mov r0, #0
    invalidate_tlb r0
    mov pc, r11
endfunc enable_fa526

    .section .text.cache_clean.fa526, "ax"
// While caches are deferred only the instruction cache is invalidated.
func clean_fa526
    mov r0, #0
    tst r4, #CACHE_DEFERRED_BIT
    mcreq p15, 0, r0, c7, c14, 0        // clean and invalidate data cache
    invalidate_icache r0
    drain_write_buffer r0
    mov pc, lr
endfunc clean_fa526
