// The flat map shared by the MMU enable routines: a first-level table of 4096
// identity sections 16 KiB below the kernel address, cacheable over a 256 MiB
// window, and the switch that turns translation on.

#include "boot/arm_registers.h"

    .section .text.cache_section_map, "ax"
    .arm

// r0 = attrs, r4 = kernel address. Returns r3 = table. Uses r0-r2, r9, r10, r12.
func build_section_map
    sub r3, r4, #SECTION_TABLE_SIZE
    bic r3, r3, #0x3f00
    bic r3, r3, #0x00ff                 // table, 16 KiB aligned, ending at or below the kernel
    bic r9, r3, #0x3c000                // window start: table rounded down to 256 KiB
    add r10, r9, #SECTION_WINDOW_SIZE   // window end (wraps past 4 GiB)
    orr r0, r0, #SECTION_AP_READ_WRITE  // the inside descriptor bits
    mov r1, #0                          // section base
    mov r2, r3
1:
    cmp r1, r9
    blo 2f
    cmp r1, r10
    orrlo r12, r1, r0
    blo 3f
2:
    orr r12, r1, #(SECTION_OUTSIDE_WINDOW & 0xf00)
    orr r12, r12, #(SECTION_OUTSIDE_WINDOW & 0x0ff)
3:
    str r12, [r2], #4
    adds r1, r1, #(1 << SECTION_SHIFT)
    bne 1b

    // The running code's section and the next one stay cacheable whatever
    // the window. (No entry is written past the table's end.)
    mov r1, pc, lsr #SECTION_SHIFT
    orr r12, r0, r1, lsl #SECTION_SHIFT
    str r12, [r3, r1, lsl #2]
    add r1, r1, #1
    cmp r1, #4096
    orrlo r12, r0, r1, lsl #SECTION_SHIFT
    strlo r12, [r3, r1, lsl #2]
    mov pc, lr
endfunc build_section_map

// r0 = control value, r3 = table. Turns on MMU, data cache and write buffer.
func turn_on_mmu
    b 1f
    .balign 32
1:
    orr r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
    mcr p15, 0, r3, c2, c0, 0           // TTBR0
    mvn r9, #0
    mcr p15, 0, r9, c3, c0, 0           // DACR: every domain manager
    write_sctlr r0
    read_sctlr r0
    sub pc, lr, r0, lsr #32             // returns once the read has completed
endfunc turn_on_mmu
