// Reads of the processor registers that the EFI stub reports and checks. The
// image reads the registers themselves (processor_registers.S); the host
// tests link a fake whose values they set.
#pragma once

#include <stdint.h>

extern "C" {
uint32_t read_cpsr();
// SCTLR, the PL1 system control register.
uint32_t read_sctlr();
// HSCTLR; only readable in HYP mode.
uint32_t read_hsctlr();
// ID_MMFR0, the memory model feature register with the VMSA support field.
uint32_t read_id_mmfr0();
}
