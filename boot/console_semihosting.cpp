// A boot console for emulators and debuggers: each byte through the
// semihosting SYS_WRITEC request.

#include "boot/arm_registers.h"
#include "boot/console.h"

namespace {
constexpr unsigned semihosting_write_character = 0x03;
}

void boot_console_output_byte(unsigned char byte) {
  register unsigned operation asm("r0") = semihosting_write_character;
  register const unsigned char* argument asm("r1") = &byte;
  asm volatile("svc %[call]"
               : "+r"(operation)
               : "r"(argument), [call] "i"(SEMIHOSTING_SVC)
               : "memory");
}
