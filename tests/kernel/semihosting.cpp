/*
 * Sends console output, the command-line request and the exit through one SVC wrapper, whose
 * single argument is a pointer to text, to one character or to a two-word block, or a plain reason
 * code.
 */
#include "tests/kernel/semihosting.h"

namespace semihosting {
namespace {

constexpr uint32_t SYS_WRITEC = 0x03;
constexpr uint32_t SYS_WRITE0 = 0x04;
constexpr uint32_t SYS_GET_CMDLINE = 0x15;
constexpr uint32_t SYS_EXIT = 0x18;
constexpr uint32_t ADP_Stopped_ApplicationExit = 0x20026;
constexpr uint32_t ADP_Stopped_RunTimeErrorUnknown = 0x20023;

uint32_t call(uint32_t operation, const void* argument) {
  register uint32_t r0 asm("r0") = operation;
  register const void* r1 asm("r1") = argument;
  // The host reads and writes memory behind r1, so "memory" forces pending stores out first and
  // later loads to be fresh. An SVC taken in supervisor mode overwrites lr.
  asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory", "lr");
  return r0;
}

}  // namespace

void write_text(const char* text) { call(SYS_WRITE0, text); }

void write_character(char character) { call(SYS_WRITEC, &character); }

bool read_command_line(char* buffer, uint32_t size) {
  uint32_t block[2] = {reinterpret_cast<uint32_t>(buffer), size};
  if (call(SYS_GET_CMDLINE, block) != 0) {
    buffer[0] = 0;
    return false;
  }
  // Ends the text within the buffer whatever the host wrote; size must be at least 1.
  buffer[size - 1] = 0;
  return true;
}

void exit_with_status(bool success) {
  // On AArch32 the reason code itself is the argument; QEMU maps
  // ApplicationExit to status 0 and every other reason to 1.
  call(SYS_EXIT, reinterpret_cast<const void*>(success ? ADP_Stopped_ApplicationExit
                                                       : ADP_Stopped_RunTimeErrorUnknown));
  for (;;) {
  }
}

}  // namespace semihosting
