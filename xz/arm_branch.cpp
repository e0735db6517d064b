#include "xz/arm_branch.h"

namespace {
constexpr uint8_t BL_ALWAYS = 0xEB;
// An ARM branch target is the instruction's address + 8 + offset * 4.
constexpr uint32_t ARM_PC_AHEAD = 8;
}  // namespace

uint32_t arm_branch_convert(arm_converter* converter, uint8_t* buffer, uint32_t size) {
  uint32_t treated = size & ~3u;
  // A byte load of the top byte is the cheapest test on ARM (a word load
  // would need a shift as well); unrolled, a group costs a load, a compare and
  // a branch.
#pragma GCC unroll 4
  for (uint32_t i = 0; i < treated; i += 4) {
    if (buffer[i + 3] != BL_ALWAYS) continue;
    uint32_t target = buffer[i] | (static_cast<uint32_t>(buffer[i + 1]) << 8) |
                      (static_cast<uint32_t>(buffer[i + 2]) << 16);
    uint32_t offset = ((target << 2) - (converter->position + i + ARM_PC_AHEAD)) >> 2;
    buffer[i] = static_cast<uint8_t>(offset);
    buffer[i + 1] = static_cast<uint8_t>(offset >> 8);
    buffer[i + 2] = static_cast<uint8_t>(offset >> 16);
  }
  converter->position += treated;
  return treated;
}
