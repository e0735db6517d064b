// The processor table that the cache operations walk: which row each MIDR
// selects, with the dispatcher's rule (first row with ((MIDR ^ id) & mask) == 0).

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>

namespace {

// The three routine names are held as text, so rows can be compared without calling or linking the
// routines they name.
struct cpu_cache_op_row {
  uint32_t id;
  uint32_t mask;
  const char* enable;
  const char* disable;
  const char* clean;
};

// Each CPU_CACHE_OP_ROW line of the .def file becomes one initializer, with # turning the routine
// names into strings. The order of the .def file is kept, so an index into this array is the row
// number used in the cases below.
constexpr cpu_cache_op_row cpu_cache_op_table[] = {
#define CPU_CACHE_OP_ROW(id, mask, enable, disable, clean) \
  {id, mask, #enable, #disable, #clean},
#include "boot/cpu_cache_op_table.def"
#undef CPU_CACHE_OP_ROW
};

// Stops at the first match, so a narrow row has to stand before a broader one that would also
// match. Bits that are 0 in a row's mask are ignored. The result is -1 if no row matches.
int matching_row(uint32_t midr) {
  for (size_t row = 0; row < std::size(cpu_cache_op_table); ++row) {
    const auto& entry = cpu_cache_op_table[row];
    if (((midr ^ entry.id) & entry.mask) == 0) return int(row);
  }
  return -1;
}

// With id 0 and mask 0, ((midr ^ 0) & 0) is 0 for every midr, so this row ends any search that got
// past the others. Adding a row to the .def file means changing the 19 and the 18 here, and the
// row numbers below that come after it.
TEST(CpuCacheOpTable, LastRowMatchesEveryProcessor) {
  ASSERT_EQ(std::size(cpu_cache_op_table), 19u);
  const auto& last = cpu_cache_op_table[18];
  EXPECT_EQ(last.id, 0u);
  EXPECT_EQ(last.mask, 0u);
  EXPECT_EQ(std::string(last.enable) + last.disable + last.clean, "nonenonenone");
}

TEST(CpuCacheOpTable, MidrSelectsRow) {
  struct midr_case {
    uint32_t midr;
    // Checked besides clean because several rows share a routine: clean_v4 is expected for rows 7,
    // 8, 9, 13 and 14, so the name alone would not show which one matched.
    int row;
    const char* clean;
    const char* what;
  };
  const midr_case cases[] = {
      {0x410fc075, 17, "clean_v7", "architecture code 0xf, not the pre-ARM7 row"},
      {0x41069265, 5, "clean_v5tej", "ARM926EJ-S"},
      {0x41129200, 13, "clean_v4", "ARMv4T"},
      {0x41047100, 1, "none", "ARM7 without the Thumb flag"},
      {0x66015261, 12, "clean_fa526", "FA526, odd revision"},
      {0x66015260, 18, "none", "FA526 ID with an even revision"},
      {0x12345678, 18, "none", "architecture code 4: nothing matches"},
      {0x412fc0f1, 17, "clean_v7", "Cortex-A15"},
      {0x410fc090, 17, "clean_v7", "Cortex-A9"},
      {0x4117b363, 16, "clean_v6", "ARM1136 (ARMv6 ID layout)"},
      {0x410fb767, 17, "clean_v7", "ARM1176 (CPUID scheme)"},
      {0x6901b119, 8, "clean_v4", "StrongARM SA-1110"},
      {0x4401a100, 7, "clean_v4", "StrongARM SA-110"},
      {0x69052d00, 14, "clean_v4", "XScale PXA255 (ARMv5TE)"},
      {0x41059461, 4, "clean_mpu_split", "ARM946 matches the ARM940T row"},
      {0x41807200, 2, "none", "ARM720T"},
      {0x56158100, 10, "clean_v5tej", "Marvell variant 1, part 0x810"},
      {0x56056930, 9, "clean_v4", "Marvell part 0x693"},
      {0x56251310, 11, "clean_v5tej", "other Marvell ARMv5TE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A wrong row ends the whole test here, before c.row is used as an index; the cases after it
    // do not run.
    ASSERT_EQ(matching_row(c.midr), c.row);
    EXPECT_STREQ(cpu_cache_op_table[c.row].clean, c.clean);
  }
}

}  // namespace
