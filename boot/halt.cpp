// The boot core's only way to fail: report, then stop for ever with the
// processor state untouched.

#include "boot/console.h"

void halt_with_message(const char* message) {
  boot_console_write("\n\n");
  boot_console_write(message);
  boot_console_write("\n\n -- System halted");
  for (;;) {
    asm volatile("");
  }
}

void on_divide_by_zero() {
  halt_with_message("Attempting division by 0!");
}
