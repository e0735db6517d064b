// The three cache operations and their dispatcher. Each operation finds the
// first row of cpu_cache_op_table that matches MIDR and executes the row's
// slot for it: a return, or a branch to the routine, which returns to the
// operation's caller.
//
// Kept for the caller: r4 (kernel address word), r6 (one further value),
// r7 (machine type), r8 (tree pointer), sp, mode, masks and SPSR. Every other
// register is lost. The routines get r0 = start and r1 = end (clean), r4, and
// r9 = MIDR; they use no stack.

#include "boot/arm_registers.h"

#define ROW_SIZE 20
#define ENABLE_SLOT 8
#define DISABLE_SLOT 12
#define CLEAN_SLOT 16

    .section .text.cache_dispatch, "ax"
    .arm

func dispatch_cache_op
    read_midr r9
    adr r12, cpu_cache_op_table
1:
    ldr r2, [r12]                       // id
    ldr r10, [r12, #4]                  // mask
    eor r2, r2, r9
    tst r2, r10
    addeq pc, r12, r3
    add r12, r12, #ROW_SIZE
    b 1b
endfunc dispatch_cache_op

.macro cache_slot routine
  .ifc \routine, none
    mov pc, lr
  .else
    b \routine
  .endif
.endm

.macro cpu_cache_op_row id, mask, enable, disable, clean
    .word \id, \mask
    cache_slot \enable
    cache_slot \disable
    cache_slot \clean
.endm

#define CPU_CACHE_OP_ROW(id, mask, enable, disable, clean) \
    cpu_cache_op_row id, mask, enable, disable, clean

    .global cpu_cache_op_table
    .type cpu_cache_op_table, %object
cpu_cache_op_table:
#include "boot/cpu_cache_op_table.def"
    .size cpu_cache_op_table, . - cpu_cache_op_table

// r4 = kernel address with caches_deferred clear.
func enable_caches
    mov r3, #ENABLE_SLOT
    b dispatch_cache_op
endfunc enable_caches

// Turns the MMU (or protection unit) and the data cache off. Does not clean.
func disable_caches
    mov r3, #DISABLE_SLOT
    b dispatch_cache_op
endfunc disable_caches

    .section .text.cache_clean, "ax"
// r0 = start, r1 = end (excluded); r4 bit 0 = caches_deferred.
func clean_caches
    mov r3, #CLEAN_SLOT
    b dispatch_cache_op
endfunc clean_caches
