// The LZMA decoder's symbols, through one LZMA2 chunk.
#include <gtest/gtest.h>

#include <functional>

#include "tests/xz/chunk_runner.h"

namespace {

// One program of symbols for the encoder, and whether the decoder must accept it. Distances are
// zero-based: with dict_size 4096, distance 4095 reaches the oldest byte still allowed, and 4096
// is refused although 4200 bytes were written.
struct symbol_case {
  const char* name;
  std::function<void(lzma_test_encoder&)> program;
  bool valid;
  uint32_t dict_size = 1u << 20;
};

// The factor 29 is odd, so 256 literals in a row all differ and a copy from a wrong distance shows
// up in the output.
void literals(lzma_test_encoder& e, int count) {
  for (int i = 0; i < count; ++i) e.literal(static_cast<uint8_t>(i * 29 + 3));
}

TEST(Lzma, SymbolTable) {
  const symbol_case cases[] = {
      {"match first after a window reset", [](auto& e) { e.match(0, 2); }, false},
      {"short repeat first", [](auto& e) { e.short_rep(); }, false},
      {"distance equal to filled", [](auto& e) { literals(e, 3); e.match(3, 2); }, false},
      {"distance filled - 1 copies from the first byte",
       [](auto& e) { literals(e, 3); e.match(2, 5); }, true},
      {"distance at dict_size", [](auto& e) { literals(e, 4200); e.match(4096, 2); }, false, 4096},
      {"distance dict_size - 1", [](auto& e) { literals(e, 4200); e.match(4095, 2); }, true, 4096},
      {"end-of-data marker", [](auto& e) { literals(e, 10); e.match(0xFFFFFFFF, 2); }, false},
      {"run of 273", [](auto& e) { e.literal('q'); e.match(0, 273); }, true},
      {"every length coder branch",
       [](auto& e) {
         // Lengths 2 to 9, 10 to 17 and 18 to 273 use separate trees, and these are both ends of
         // each range.
         literals(e, 40);
         for (uint32_t length : {2u, 9u, 10u, 17u, 18u, 273u}) e.match(7, length);
       },
       true},
      {"repeats of rep0..rep3 and short repeat",
       [](auto& e) {
         literals(e, 64);
         e.match(3, 4);
         e.match(10, 5);
         e.match(20, 6);
         e.match(40, 7);
         // The repeat list is now 40, 20, 10, 3 from newest to oldest. Each use moves its distance
         // to the front, so the four repeats copy with distances 3, 20, 3 and 3.
         e.rep(3, 3);
         e.rep(2, 12);
         e.rep(1, 20);
         e.rep(0, 2);
         e.short_rep();
         e.literal(9);
       },
       true},
      {"matched literals agreeing and differing",
       [](auto& e) {
         literals(e, 20);
         e.match(9, 3);
         e.literal(e.unpacked()[e.unpacked().size() - 10]);
         e.match(5, 3);
         // The byte at the repeat distance is 0x42 here. It shares its top three bits with 0x5A
         // and differs in the fourth, so decoding leaves the matched path midway.
         e.literal(0x5A);
       },
       true},
      {"copies of every length below 18 at distances 0 to 3, overlapping themselves",
       [](auto& e) {
         literals(e, 8);
         for (uint32_t d = 0; d < 4; ++d)
           for (uint32_t length = 2; length < 18; ++length) {
             e.match(d, length);
             e.literal(static_cast<uint8_t>(length));
           }
       },
       true},
      {"distances of every slot kind",
       [](auto& e) {
         literals(e, 40000);
         // Distances 4 to 127 take their low bits from adaptive models, while those from 128 up
         // use direct bits and the align tree.
         for (uint32_t d : {4u, 5u, 6u, 7u, 100u, 127u, 128u, 1000u, 32768u, 39999u}) e.match(d, 3);
       },
       true},
  };
  for (const symbol_case& c : cases) {
    lzma_test_encoder e;
    c.program(e);
    bytes expected = e.unpacked();
    chunk_runner runner(single_chunk_block(e), expected.size(), c.dict_size);
    uint32_t result = runner.run();
    if (c.valid) {
      EXPECT_EQ(result, RESULT_DONE) << c.name;
      EXPECT_EQ(runner.produced(), expected) << c.name;
    } else {
      EXPECT_EQ(result, RESULT_CORRUPT) << c.name;
    }
  }
}

TEST(Lzma, RunStartingAtItsLimitDecodesNothing) {
  lzma_test_encoder e;
  literals(e, 100);
  bytes data = single_chunk_block(e);
  chunk_runner runner(data, 0);
  // With no room the chunk header is still read, so the run stops in STEP_LZMA and asks for more
  // instead of failing.
  EXPECT_EQ(runner.run(), RESULT_MORE);
  EXPECT_EQ(runner.io.output_pos, 0u);
  EXPECT_EQ(runner.state->step, STEP_LZMA);
  // Header, properties and start bytes, then at most one normalisation byte.
  EXPECT_LE(runner.io.input_pos, 6u + 5u + 1u);
}

}  // namespace
