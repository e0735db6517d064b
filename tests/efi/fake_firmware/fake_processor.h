// The processor registers as the host tests set them: the stub's register
// reads (efi/processor_registers.h) return these values.
#pragma once

#include <stdint.h>

namespace fake_firmware {

struct processor_registers {
  uint32_t cpsr;
  uint32_t sctlr;
  uint32_t hsctlr;
  uint32_t id_mmfr0;
};

// EDK2's entry state on a Cortex-A15: SVC, MMU and caches on, LPAE.
constexpr processor_registers default_processor_registers = {0x600f0113, 0x00c5187d, 0x00001005,
                                                             0x10201105};

// The values the reads return; reset to the defaults by each fake firmware.
extern processor_registers processor;
// How often HSCTLR was read, which outside HYP mode would be a fault.
extern int hsctlr_reads;

}  // namespace fake_firmware
