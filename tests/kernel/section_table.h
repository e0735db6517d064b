// The first-level section table that the boot image's enable_caches leaves
// 16 KiB below the kernel address: 4096 identity section descriptors.
#pragma once

#include <stdint.h>

struct section_table_result {
  bool valid;
  uint32_t table;          // where it was looked for
  uint32_t first_bad_index;  // 4096 when valid
  uint32_t bad_entry;
  uint32_t attributes;     // 0x1e or 0x0e: the inside-window attributes seen
};

// The sections that hold the image's code while the MMU is on, which carry
// the inside value wherever they lie.
struct code_sections {
  bool known;      // false: any one run of consecutive sections is accepted
  uint32_t first;  // section indices, both included
  uint32_t last;
};

section_table_result check_section_table(uint32_t kernel_address, code_sections code);
