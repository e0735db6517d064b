// ARM semihosting calls of the test programs (SVC 0x123456 in ARM state).
#pragma once

#include <stdint.h>

namespace semihosting {

// Writes a NUL-terminated text to the debugger's console.
void write_text(const char* text);
// Writes one character.
void write_character(char character);
// Fills buffer with the command line (NUL-terminated); returns false when the
// host offers none. size counts the whole buffer.
bool read_command_line(char* buffer, uint32_t size);
// Ends the emulation: exit status 0 for success, 1 for failure.
[[noreturn]] void exit_with_status(bool success);

}  // namespace semihosting
