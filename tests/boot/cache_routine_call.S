// AAPCS wrapper for the cache routines, which take their arguments in r0, r1,
// r4 (kernel address word) and r9 (MIDR) and may change every register but
// r4, r6-r8 and sp.
    .arm
    .syntax unified
    .global call_cache_routine
    .type call_cache_routine, %function
// r0 = routine, r1 = {r0, r1, r4, r9} for the routine.
call_cache_routine:
    push {r4-r11, lr}
    mov r12, r0
    ldr r0, [r1]
    ldr r4, [r1, #8]
    ldr r9, [r1, #12]
    ldr r1, [r1, #4]
    blx r12
    pop {r4-r11, pc}
    .size call_cache_routine, . - call_cache_routine

// The image's code bounds, which build_section_map reaches: the enable routines
// build a table here, whatever these are.
    .section .rodata.code_bounds, "a"
    .global raw_boot_start, code_end
raw_boot_start:
    .space 0x100
code_end:
    .section .note.GNU-stack, "", %progbits
