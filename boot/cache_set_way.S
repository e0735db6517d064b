// The whole data cache cleaned and invalidated by set and way, for the re-entry
// from the EFI stub: the stub and the firmware wrote, with caches on, data
// that the kernel reads with its caches off (configuration tables, the
// memory-map record written at the exit, the ramdisk, the system table that
// SetVirtualAddressMap rewrote), in buffers that no single range covers.
// Under UEFI the processor is an ARMv7 one, and one core runs.

#include "boot/arm_registers.h"

    .section .text.cache_set_way, "ax"
    .arm
    .arch armv7-a

// Every data or unified cache level below the point of coherency (CLIDR.LoC),
// each line once. Keeps r4, r6-r8 and sp; uses r0-r3, r5, r9-r12.
func clean_data_cache_by_set_way
    mrc p15, 1, r0, c0, c0, 1           // CLIDR
    mov r3, r0, lsr #CLIDR_LOC_SHIFT
    ands r3, r3, #CLIDR_LOC_MASK
    beq 5f
    mov r10, #0                         // level
1:
    mrc p15, 1, r0, c0, c0, 1
    add r1, r10, r10, lsl #1
    mov r1, r0, lsr r1
    and r1, r1, #CLIDR_CTYPE_MASK
    cmp r1, #CLIDR_CTYPE_DATA
    blo 4f                              // no cache, or instructions only
    mov r1, r10, lsl #1
    mcr p15, 2, r1, c0, c0, 0           // CSSELR: the level's data or unified cache
    isb
    mrc p15, 1, r1, c0, c0, 0           // CCSIDR
    and r2, r1, #CCSIDR_LINE_SIZE_MASK
    add r2, r2, #CCSIDR_LINE_SIZE_BIAS  // log2 of the line size in bytes
    ldr r5, 6f
    and r5, r5, r1, lsr #CCSIDR_WAYS_SHIFT      // the highest way
    clz r9, r5                          // the way field's shift (32: one way, no field)
    ldr r12, 7f
    and r12, r12, r1, lsr #CCSIDR_SETS_SHIFT    // the highest set
2:
    mov r11, r12                        // set
3:
    mov r0, r10, lsl #1                 // level in bits 3:1
    orr r0, r0, r5, lsl r9              // way
    orr r0, r0, r11, lsl r2             // set
    mcr p15, 0, r0, c7, c14, 2          // DCCISW
    subs r11, r11, #1
    bge 3b
    subs r5, r5, #1
    bge 2b
4:
    add r10, r10, #1
    cmp r10, r3
    blo 1b
5:
    mov r0, #0
    mcr p15, 2, r0, c0, c0, 0           // CSSELR back to level 1
    dsb
    isb
    mov pc, lr
6:
    .word CCSIDR_WAYS_MASK
7:
    .word CCSIDR_SETS_MASK
endfunc clean_data_cache_by_set_way
