// AAPCS wrapper for the section-map routines, which take r4, r0 and the code
// range in r1/r2 and return r3.
    .arm
    .syntax unified
    .global call_section_map_routine
    .type call_section_map_routine, %function
// r0 = kernel address, r1 = attrs, r2 = routine, r3 = {code start, code end}.
call_section_map_routine:
    push {r4-r11, lr}
    mov r4, r0
    mov r0, r1
    mov r12, r2
    ldm r3, {r1, r2}
    blx r12
    mov r0, r3
    pop {r4-r11, pc}
    .size call_section_map_routine, . - call_section_map_routine

// The image's code bounds, which build_section_map reaches relative to its own
// address: here a stretch that the link puts before the routines under test.
    .section .text.unlikely.code_bounds, "ax"
    .global raw_boot_start, code_end
raw_boot_start:
    .space 0x100
code_end:
    .section .note.GNU-stack, "", %progbits
