// The processor state that the firmware entered the stub with and that the
// stub hands over with, published for the kernel; processors without LPAE
// are refused.
#pragma once

#include <stdint.h>

#include "efi/uefi/types.h"

// processor_state_table_guid: ef79e4aa-3c3d-4989-b902-07a943e550d2.
constexpr EFI_GUID processor_state_table_guid = {
    0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};

struct processor_state_table {
  uint32_t entry_cpsr;
  uint32_t entry_control;  // HSCTLR when entered in HYP, else SCTLR
  uint32_t exit_cpsr;
  uint32_t exit_control;   // HSCTLR when handing over in HYP, else SCTLR
};
static_assert(sizeof(processor_state_table) == 16, "processor_state_table layout");

extern processor_state_table* processor_state_table_ptr;

// Reports the entry mode, publishes the table and checks LPAE: 0, the
// firmware's status, or EFI_UNSUPPORTED.
EFI_STATUS record_entry_processor_state();
// Completes the table right before the boot core is re-entered.
void record_exit_processor_state();
