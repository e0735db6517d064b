// A boot console on a PL011 UART at the address given at build time
// (BOOT_CONSOLE=pl011:ADDRESS): polls the transmit FIFO, then writes the byte.

#include <stdint.h>

#include "boot/console.h"

namespace {
constexpr uintptr_t data_register = PL011_BASE + 0x00;
constexpr uintptr_t flag_register = PL011_BASE + 0x18;
constexpr uint32_t transmit_fifo_full = 1u << 5;
}

void boot_console_output_byte(unsigned char byte) {
  auto flags = reinterpret_cast<volatile uint32_t*>(flag_register);
  auto data = reinterpret_cast<volatile uint32_t*>(data_register);
  while ((*flags & transmit_fifo_full) != 0) {
  }
  *data = byte;
}
