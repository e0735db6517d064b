/*
 * Answers the stub's processor register reads from one global that tests can overwrite, and counts
 * the reads of HSCTLR.
 */
#include "fake_processor.h"

#include "efi/processor_registers.h"

namespace fake_firmware {
processor_registers processor = default_processor_registers;
int hsctlr_reads = 0;
}  // namespace fake_firmware

uint32_t read_cpsr() { return fake_firmware::processor.cpsr; }
uint32_t read_sctlr() { return fake_firmware::processor.sctlr; }
uint32_t read_hsctlr() {
  // Counted before returning, so a test can check that HSCTLR was left alone.
  ++fake_firmware::hsctlr_reads;
  return fake_firmware::processor.hsctlr;
}
uint32_t read_id_mmfr0() { return fake_firmware::processor.id_mmfr0; }
