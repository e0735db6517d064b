// Placement test and self-move. The unpacked kernel must not overwrite the
// code that still runs, its stack or its heap: when it would, the image copies
// itself above the kernel's end once and continues in the copy.

#include "boot/arm_registers.h"

// The move's gap above the kernel's end, for the link check of the code that
// the old image still runs after the copy (image.ld).
    .global move_gap
    .set move_gap, MOVE_GAP

    .section .text.recheck_placement, "ax"
    .arm

// r4 kernel address word, r7 machine type, r8 tree pointer.
func recheck_placement
    adr_far sp, stack_top
    bl read_unpacked_size                // r5 = unpacked size
    add r0, sp, #(HEAP_SIZE + SECTION_TABLE_SIZE)
    bic r1, r4, #CACHE_DEFERRED_BIT
    cmp r1, r0                          // kernel at or above heap and table: no move
    bhs finish_setup_in_place
    add r2, r1, r5
    adr_far r3, finish_setup_in_place
    cmp r2, r3                          // kernel ends below the code still to run
    bls finish_setup_in_place
endfunc recheck_placement

func move_image_up
    add r0, r1, r5
    add r0, r0, #MOVE_GAP
    bic r0, r0, #0xff                   // destination, 256-byte aligned
    adr r1, recheck_placement
    bic r1, r1, #0x1f                   // source start
    sub r6, r0, r1                      // displacement
    adr_far r9, bss_start
    sub r9, r9, r1
    add r9, r9, #0x1f
    bic r9, r9, #0x1f                   // length, in 32-byte steps
    add r9, r9, r1                      // source end
    add r11, r9, r6                     // destination end

    mrs r0, spsr
    and r0, r0, #PSR_MODE_MASK
    cmp r0, #PSR_MODE_HYP
    bne 1f
    adr_far r0, hypervisor_stub_vectors // the HYP vectors of the copy
    add r0, r0, r6
    bl request_hyp_vector_base
1:
    // Top down, eight words a step: right even where the copy overlaps the
    // source, because the destination lies above it.
    ldmdb r9!, {r0-r3, r5, r10, r12, lr}
    stmdb r11!, {r0-r3, r5, r10, r12, lr}
    adr r0, recheck_placement
    bic r0, r0, #0x1f
    cmp r9, r0
    bhi 1b

    mov r0, r11                         // the copy, up to its stack top
    adr_far r1, stack_top
    add r1, r1, r6
    bl clean_caches
    adr r0, recheck_placement
    add pc, r0, r6                      // continue with the placement test in the copy
endfunc move_image_up
