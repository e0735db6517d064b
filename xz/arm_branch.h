// The ARM branch converter: undoes the .xz ARM filter (ID 0x07), which stored
// the absolute target in every BL instruction, in place over a block's output.
#pragma once

#include <stdint.h>

struct arm_converter {
  // Position of the next pass's first byte, counted from the block's first
  // output byte; 0 after every block header that names the filter.
  uint32_t position;
};

// Converts every BL (fourth byte 0xEB) among the 4-byte groups at offsets
// 0, 4, 8, ... of buffer; returns the bytes treated (size rounded down to 4).
uint32_t arm_branch_convert(arm_converter* converter, uint8_t* buffer, uint32_t size);
