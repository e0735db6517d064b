// The default boot console: drives no device.

#include "boot/console.h"

void boot_console_output_byte(unsigned char) {}
