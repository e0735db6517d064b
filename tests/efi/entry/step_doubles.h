// Doubles of the steps that the entry calls, for the entry's own tests: each
// records its name in call order and answers what the test scripted.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "efi/uefi/types.h"

struct entry_step_script {
  EFI_STATUS reserve_status = EFI_SUCCESS;
  uint32_t kernel_address = 0x40208000;
  uint32_t reserve_address = 0x40203000;
  uint32_t reserve_size = 0x2000000;
  EFI_STATUS processor_state_status = EFI_SUCCESS;
  bool screen_record_made = true;
  EFI_STATUS graphics_status = EFI_SUCCESS;
  EFI_STATUS tree_status = EFI_LOAD_ERROR;

  // What the doubles saw.
  std::vector<std::string> calls;
  uint32_t initrd_highest_address = 0;
  uint8_t novamap_at_tree_step = 0xff;
  uint32_t tree_kernel_address = 0;
  const char* tree_command_line = nullptr;
  uint32_t freed_size = 0;
  uint32_t freed_address = 0;
  UINTN graphics_handle_buffer_size = 0;
};

// Reset by each test's fixture.
extern entry_step_script entry_steps;
