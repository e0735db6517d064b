// The stack-protector pair that libfdt was built against: the canary word that
// its functions compare at exit and the routine they call on a mismatch.
#include <stdint.h>

#include "boot/console.h"

extern "C" {

// Non-zero and in .data: the canary must be a value that an overrun of zeros
// or of a copied string does not reproduce, and .data is never cleared.
uint32_t __stack_chk_guard = 0x5e7a1c3dU;

[[noreturn]] void __stack_chk_fail() { halt_with_message("Stack check failed"); }

}  // extern "C"
