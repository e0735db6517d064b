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

// r0 = start_kernel, r1 = {r4, r7, r8} for it (kernel address, machine type,
// tree). The kernel address is kernel_landing below, which the routine enters
// directly or, through the hypervisor call that the test plays, in HYP mode;
// it comes back here with the kernel's r0-r2 stored in kernel_registers.
    .global call_start_kernel, kernel_landing, kernel_registers
    .type call_start_kernel, %function
call_start_kernel:
    push {r4-r11, lr}
    ldr r2, 1f
2:  add r2, pc, r2
    str sp, [r2]
    mov r12, r0
    ldr r4, [r1]
    ldr r7, [r1, #4]
    ldr r8, [r1, #8]
    bx r12
1:  .word saved_stack - (2b + 8)
    .size call_start_kernel, . - call_start_kernel

    .type kernel_landing, %function
kernel_landing:
    ldr r3, 1f
2:  add r3, pc, r3
    stm r3, {r0-r2}
    ldr r3, 3f
4:  add r3, pc, r3
    ldr sp, [r3]
    pop {r4-r11, pc}
1:  .word kernel_registers - (2b + 8)
3:  .word saved_stack - (4b + 8)
    .size kernel_landing, . - kernel_landing

    .bss
    .balign 4
saved_stack:
    .space 4
kernel_registers:
    .space 12

// The image's code bounds, which build_section_map reaches: the enable routines
// build a table here, whatever these are.
    .section .rodata.code_bounds, "a"
    .global raw_boot_start, code_end
raw_boot_start:
    .space 0x100
code_end:
    .section .note.GNU-stack, "", %progbits
