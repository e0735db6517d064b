// The boot console: the only path of the boot core's messages.

#include "boot/console.h"

void boot_console_write(const char* text) {
  for (; *text != '\0'; ++text) {
    boot_console_output_byte(static_cast<unsigned char>(*text));
  }
}
