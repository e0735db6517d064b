// libfdt was built with the stack protector and reads __stack_chk_guard
// through the address table. It runs before the fix-up (the RAM base check,
// the whole EFI stub), when that word still holds a link address, so the guard's
// entry is pointed at the guard's run-time address for that time and set
// back to the link address right before the fix-up adds the load offset.

#include "boot/arm_registers.h"

    .section .text.stack_guard, "ax"
    .arm

// Uses r2 and r3 only.
func point_stack_guard_at_run_time
    adr_far r2, _GLOBAL_OFFSET_TABLE_
    ldr r3, 1f
    add r2, r2, r3                      // the guard's entry
    adr_far r3, __stack_chk_guard
    str r3, [r2]
    mov pc, lr
1:
    .word __stack_chk_guard(GOT)
endfunc point_stack_guard_at_run_time

// r0 = load offset (kept). Uses r2 and r3 only.
func point_stack_guard_at_link_address
    adr_far r2, _GLOBAL_OFFSET_TABLE_
    ldr r3, 1f
    add r2, r2, r3
    adr_far r3, __stack_chk_guard
    sub r3, r3, r0
    str r3, [r2]
    mov pc, lr
1:
    .word __stack_chk_guard(GOT)
endfunc point_stack_guard_at_link_address
