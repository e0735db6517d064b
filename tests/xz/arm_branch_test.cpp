// The ARM branch converter.
#include <gtest/gtest.h>

#include "tests/xz/test_support.h"
#include "xz/arm_branch.h"

namespace {

// Runs the converter directly on byte buffers, then through the stream decoder. Each table row
// gets a fresh converter and checks both the returned count and the bytes. The other tests depend
// on the position: it must carry on across pieces of one block and start again at zero in the
// next.
struct convert_case {
  const char* name;
  uint32_t position;  // block offset of the buffer's first byte
  bytes input;
  bytes expected;
  uint32_t treated;
};

TEST(ArmBranch, ConversionTable) {
  // A BL's low 24 bits hold an absolute target in words, which becomes relative to the
  // instruction's address plus 8. At 0x100, field 0x50 means 0x140, and (0x140 - 0x108) / 4 =
  // 0x0E.
  const convert_case cases[] = {
      {"three bytes are left alone", 0, {0x00, 0x00, 0xEB}, {0x00, 0x00, 0xEB}, 0},
      {"branch to itself", 0, {0x00, 0x00, 0x00, 0xEB}, {0xFE, 0xFF, 0xFF, 0xEB}, 4},
      {"at block offset 0x100", 0x100, {0x50, 0x00, 0x00, 0xEB}, {0x0E, 0x00, 0x00, 0xEB}, 4},
      {"B is not BL", 0, {0x00, 0x00, 0x00, 0xEA}, {0x00, 0x00, 0x00, 0xEA}, 4},
      {"six bytes: tail untouched", 0, {0x00, 0x00, 0x00, 0xEB, 0x00, 0xEB},
       {0xFE, 0xFF, 0xFF, 0xEB, 0x00, 0xEB}, 4},
      {"0xEB off the group end", 0, {0xEB, 0x00, 0xEB, 0x00, 0x00, 0xEB, 0x00, 0x00},
       {0xEB, 0x00, 0xEB, 0x00, 0x00, 0xEB, 0x00, 0x00}, 8},
      {"tail that starts a BL", 0, {0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00},
       {0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00}, 4},
  };
  for (const convert_case& c : cases) {
    arm_converter converter{c.position};
    bytes buffer = c.input;
    EXPECT_EQ(arm_branch_convert(&converter, buffer.data(), static_cast<uint32_t>(buffer.size())),
              c.treated)
        << c.name;
    EXPECT_EQ(buffer, c.expected) << c.name;
  }
}

TEST(ArmBranch, PiecesConvertLikeTheWhole) {
  bytes data(4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (i % 4 == 3) ? 0xEB : static_cast<uint8_t>(i * 37);
  bytes whole = data, pieces = data;
  arm_converter a{0}, b{0};
  arm_branch_convert(&a, whole.data(), 4096);
  // 1000 is a multiple of four, so the cut splits no instruction; b must enter the second call at
  // position 1000.
  arm_branch_convert(&b, pieces.data(), 1000);
  arm_branch_convert(&b, pieces.data() + 1000, 3096);
  EXPECT_EQ(whole, pieces);
}

// Two ARM blocks: each converts from its own first byte with position 0.
TEST(ArmBranch, EachBlockCountsFromItsOwnStart) {
  // The second word, field 1 at position 4, gives 4 - (4 + 8) = -8, the same -2 words as the
  // first.
  bytes filtered = {0x00, 0x00, 0x00, 0xEB, 0x01, 0x00, 0x00, 0xEB};
  bytes expected = {0xFE, 0xFF, 0xFF, 0xEB, 0xFE, 0xFF, 0xFF, 0xEB};
  block_spec block{stored_lzma2(filtered), expected, true, 0, false};
  decode_outcome out = decode(build_stream({block, block}), 16);
  ASSERT_EQ(out.status, 0) << out.message;
  bytes both = expected;
  append(&both, expected);
  EXPECT_EQ(out.output, both);
}

}  // namespace
