// AAPCS wrapper for build_section_map, which takes r4 and r0 and returns r3.
    .arm
    .syntax unified
    .global call_build_section_map
    .type call_build_section_map, %function
call_build_section_map:
    push {r4-r11, lr}
    mov r4, r0
    mov r0, r1
    blx r2
    mov r0, r3
    pop {r4-r11, pc}
    .size call_build_section_map, . - call_build_section_map
    .section .note.GNU-stack, "", %progbits
