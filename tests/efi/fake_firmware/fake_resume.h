// The boot core's re-entry as the host tests see it: resume_from_efi_stub
// records its arguments and the tree's bytes, then jumps back to the test.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

namespace fake_firmware {

struct resume_record {
  uint32_t kernel_address;
  const void* tree;
  uint32_t tree_size;
  std::vector<uint8_t> tree_bytes;  // tree_size bytes at tree, copied at the call
};

// Runs body; true when it ended in resume_from_efi_stub (whose arguments are
// then in resumed), false when body returned.
bool run_until_resume(const std::function<void()>& body, resume_record* resumed);

}  // namespace fake_firmware
