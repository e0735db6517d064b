// libfdt was built with the stack protector and reads __stack_chk_guard
// through the address table. It runs before the fix-up (the RAM base check,
// the whole EFI stub), when that word still holds a link address, so the guard's
// entry is pointed at the guard's run-time address for that time and set
// back to the link address right before the fix-up adds the load offset.

#include "boot/arm_registers.h"

    .section .text.stack_guard, "ax"
    .arm

// r2 = the guard's entry in the address table, r3 = the guard's run-time address.
.macro locate_stack_guard
    adr_far r2, _GLOBAL_OFFSET_TABLE_
    ldr r3, 8004f
    add r2, r2, r3
    adr_far r3, __stack_chk_guard
    b 8005f
8004:
    .word __stack_chk_guard(GOT)
8005:
.endm

// Uses r2 and r3 only.
func point_stack_guard_at_run_time
    locate_stack_guard
    str r3, [r2]
    mov pc, lr
endfunc point_stack_guard_at_run_time

// r0 = load offset (kept). Uses r2 and r3 only.
func point_stack_guard_at_link_address
    locate_stack_guard
    sub r3, r3, r0
    str r3, [r2]
    mov pc, lr
endfunc point_stack_guard_at_link_address
