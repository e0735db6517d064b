// The boot core's console sink and its fatal halt.
#pragma once

extern "C" {
// Hands every byte of a NUL-terminated text to the boot console's byte output.
void boot_console_write(const char* text);
// The byte output of the console variant that the image was built with.
void boot_console_output_byte(unsigned char byte);
// Reports "\n\n", the message and "\n\n -- System halted", then spins forever.
[[noreturn]] void halt_with_message(const char* message);
// Called by the integer-division routines for a zero divisor.
[[noreturn]] void on_divide_by_zero();
}
