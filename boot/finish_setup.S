// The common tail of both roads: address-table fix-up, BSS clearing, caches,
// unpacking and the kernel start. Everything from here on lies above the
// code that a kernel ending below this point may overwrite.

#include "boot/arm_registers.h"

// The sizes of the stack and of the heap above it, which the link reserves
// (image.ld) and the code below hands to the unpacking driver.
    .global image_stack_size, image_heap_size
    .set image_stack_size, STACK_SIZE
    .set image_heap_size, HEAP_SIZE

    .section .text.finish_setup_in_place, "ax"
    .arm

// r4 kernel address word, r7 machine type, r8 tree pointer, SPSR entry state.
func finish_setup_in_place
    adr r0, finish_setup_in_place
    ldr r1, 5f
    sub r0, r0, r1                      // load offset
    cmp r0, #0
    beq 2f
    adr_far r1, address_table_start
    adr_far r2, address_table_end
1:
    cmp r1, r2
    ldrlo r3, [r1]
    addlo r3, r3, r0
    strlo r3, [r1], #4
    blo 1b
2:
    adr_far r1, bss_start
    adr_far r2, bss_end
    mov r3, #0
3:
    cmp r1, r2
    strlo r3, [r1], #4
    blo 3b

    tst r4, #CACHE_DEFERRED_BIT
    beq 4f
    bic r4, r4, #CACHE_DEFERRED_BIT
    bl enable_caches
4:
    adr_far sp, stack_top
    mov r0, r4
    mov r1, sp
    add r2, sp, #HEAP_SIZE              // the heap lies directly above the stack
    bl run_kernel_unpacker

    bl read_unpacked_size
    mov r0, r4
    add r1, r4, r5
    bl clean_caches
    // What the image wrote itself with caches on: the address table, the EFI
    // stub's data, BSS, stack and heap. Left dirty, those lines would reach
    // memory after the kernel has taken it over.
    adr_far r0, address_table_start
    add r1, sp, #HEAP_SIZE
    bl clean_caches
    bl disable_caches
    b start_kernel
5:
    .word finish_setup_link_address
endfunc finish_setup_in_place

// r5 = the unpacked size, read one byte at a time: the word need not be
// aligned. Uses r10 and r12 as well. Kept out of the stretch between the
// common tail and the clean routines, which bounds the move (image.ld).
    .section .text.read_unpacked_size, "ax"
func read_unpacked_size
    adr_far r12, unpacked_size_word
    ldrb r5, [r12]
    ldrb r10, [r12, #1]
    orr r5, r5, r10, lsl #8
    ldrb r10, [r12, #2]
    orr r5, r5, r10, lsl #16
    ldrb r10, [r12, #3]
    orr r5, r5, r10, lsl #24
    mov pc, lr
endfunc read_unpacked_size
