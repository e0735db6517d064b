// The flat map shared by the MMU enable routines: a first-level table of 4096
// identity sections 16 KiB below the kernel address, cacheable over a 256 MiB
// window, and the switch that turns translation on.
//
// On ARMv7 the descriptors outside the window are execute-never, so every
// section that holds code which runs with the MMU on gets the inside value as
// well: the image's code from the raw entry to the end of the code, at its
// run-time address, wherever the 1 MiB boundaries fall. That covers the raw
// road's return from enable_caches, the placement test, the move and the
// common tail, in the loaded image and, when caches were deferred, in the
// moved copy, which builds its own map; on the UEFI road it covers the common
// tail from finish_setup_in_place on. A copy made with caches already on lies
// directly above the kernel's end, inside the window for any kernel smaller
// than 255 MiB (the window starts at the RAM base, 32 KiB below the kernel).

#include "boot/arm_registers.h"

    .section .text.cache_section_map, "ax"
    .arm

// r0 = attrs, r4 = kernel address. Returns r3 = table. Uses r0-r2, r9, r10, r12.
func build_section_map
    adr_far r1, raw_boot_start
    adr_far r2, code_end
endfunc build_section_map
    // falls through

// r0 = attrs, r1 = start and r2 = end (excluded) of the code that runs with
// the MMU on, r4 = kernel address. Returns r3 = table. Uses r0-r2, r9, r10, r12.
func build_section_map_for_code
    sub r3, r4, #SECTION_TABLE_SIZE
    bic r3, r3, #((SECTION_TABLE_SIZE - 1) & 0xff00)
    bic r3, r3, #((SECTION_TABLE_SIZE - 1) & 0x00ff)  // table, 16 KiB aligned, ending at or below the kernel
    // Window start: the table rounded down to 256 KiB (its low 14 bits are clear already).
    bic r9, r3, #(SECTION_WINDOW_ALIGN_MASK & ~(SECTION_TABLE_SIZE - 1))
    orr r0, r0, #SECTION_AP_READ_WRITE  // the inside descriptor bits
    mov r10, #0                         // section base
1:
    // Inside when base - window start < the window size, with base at or
    // above the start: a window that would pass 4 GiB ends there.
    subs r12, r10, r9
    blo 2f
    cmp r12, #SECTION_WINDOW_SIZE
    orrlo r12, r10, r0
    blo 3f
2:
    orr r12, r10, #(SECTION_OUTSIDE_WINDOW & 0xf00)
    orr r12, r12, #(SECTION_OUTSIDE_WINDOW & 0x0ff)
3:
    str r12, [r3, r10, lsr #(SECTION_SHIFT - 2)]
    adds r10, r10, #(1 << SECTION_SHIFT)
    bne 1b

    // Every section of the code, from the one holding its start to the one
    // holding its last byte.
    cmp r2, r1
    bls 5f
    sub r2, r2, #1
    mov r1, r1, lsr #SECTION_SHIFT
    mov r2, r2, lsr #SECTION_SHIFT
4:
    orr r12, r0, r1, lsl #SECTION_SHIFT
    str r12, [r3, r1, lsl #2]
    add r1, r1, #1
    cmp r1, r2
    bls 4b
5:
    // The running code's section and the next one stay cacheable whatever
    // the window. (No entry is written past the table's end.)
    mov r1, pc, lsr #SECTION_SHIFT
    orr r12, r0, r1, lsl #SECTION_SHIFT
    str r12, [r3, r1, lsl #2]
    add r1, r1, #1
    cmp r1, #SECTION_COUNT
    orrlo r12, r0, r1, lsl #SECTION_SHIFT
    strlo r12, [r3, r1, lsl #2]
    mov pc, lr
endfunc build_section_map_for_code

// r0 = control value, r3 = table. Turns on MMU, data cache and write buffer.
func turn_on_mmu
    b 1f
    .balign 32
1:
    orr r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
    mcr p15, 0, r3, c2, c0, 0           // TTBR0
    mov_complement r9, DACR_ALL_MANAGER
    mcr p15, 0, r9, c3, c0, 0           // DACR: every domain manager
    write_sctlr r0
    read_sctlr r0
    sub pc, lr, r0, lsr #32             // returns once the read has completed
endfunc turn_on_mmu
