// The run-time ABI's integer-division routines call these for a zero divisor.

#include "boot/console.h"

extern "C" {

[[noreturn]] int __aeabi_idiv0(int) {
  on_divide_by_zero();
}

[[noreturn]] long long __aeabi_ldiv0(long long) {
  on_divide_by_zero();
}
}
