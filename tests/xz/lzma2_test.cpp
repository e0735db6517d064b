// The LZMA2 chunk layer: control bytes, sizes, resets, stored chunks and the
// input staging.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/xz/chunk_runner.h"

namespace {

// An LZMA chunk without window reset after a stored chunk of "a".
bytes hello_chunk() {
  lzma_test_encoder e;
  e.stored(text_bytes("a"));
  for (char c : std::string("hello, hello, hello")) e.literal(static_cast<uint8_t>(c));
  return lzma_chunk(0xC0, 19, e.finish(), e.properties());
}

struct chunk_case {
  const char* name;
  bytes data;
  uint32_t result;
};

TEST(Lzma2, ControlBytesAndResets) {
  bytes stored_a = {0x01, 0x00, 0x00, 'a'};
  bytes stored_then_c0 = stored_a;
  append(&stored_then_c0, hello_chunk());
  stored_then_c0.push_back(0x00);
  bytes stored_then_80 = stored_a;
  append(&stored_then_80, {0x80, 0x00, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0, 0x00});
  bytes stored_then_small = stored_then_c0;
  stored_then_small.pop_back();
  append(&stored_then_small, {0x80, 0x00, 0x00, 0x00, 0x03, 0x00});
  bytes stored_then_03 = stored_a;
  append(&stored_then_03, {0x03, 0x00});

  const chunk_case cases[] = {
      {"end byte alone", {0x00}, RESULT_DONE},
      {"stored without window reset first", {0x02, 0x00, 0x00, 'a', 0x00}, RESULT_CORRUPT},
      {"LZMA without reset first", {0x80, 0x00, 0x00, 0x00, 0x05}, RESULT_CORRUPT},
      {"state reset without window reset first", {0xA0, 0x00, 0x00, 0x00, 0x05}, RESULT_CORRUPT},
      {"new properties without window reset first", {0xDF, 0x00, 0x00, 0x00, 0x05}, RESULT_CORRUPT},
      {"stored then LZMA without properties", stored_then_80, RESULT_CORRUPT},
      {"stored then LZMA with properties", stored_then_c0, RESULT_DONE},
      {"invalid control byte", stored_then_03, RESULT_CORRUPT},
      {"properties 225", {0xE0, 0x00, 0x00, 0x00, 0x05, 225}, RESULT_CORRUPT},
      {"properties 224: lc 8, lp 4", {0xE0, 0x00, 0x00, 0x00, 0x05, 224}, RESULT_CORRUPT},
      {"packed size 4, before any start byte", {0xE0, 0x00, 0x00, 0x00, 0x03, 0x5D}, RESULT_CORRUPT},
      {"packed size 4 on a chunk without properties", stored_then_small, RESULT_CORRUPT},
  };
  for (const chunk_case& c : cases) {
    chunk_runner runner(c.data, 64);
    EXPECT_EQ(runner.run(), c.result) << c.name;
  }
}

TEST(Lzma2, PropertiesCorners) {
  for (auto [lc, lp, pb] : {std::tuple{3u, 0u, 2u}, {0u, 4u, 4u}, {4u, 0u, 0u}, {1u, 3u, 4u},
                            {3u, 1u, 2u}, {2u, 2u, 0u}, {1u, 1u, 1u}}) {
    lzma_test_encoder e(lc, lp, pb);
    for (int i = 0; i < 300; ++i) e.literal(static_cast<uint8_t>(i * 7));
    e.match(10, 40);
    e.literal(1);
    bytes expected = e.unpacked();
    chunk_runner runner(single_chunk_block(e), expected.size());
    EXPECT_EQ(runner.run(), RESULT_DONE) << lc << lp << pb;
    EXPECT_EQ(runner.produced(), expected);
  }
}

// Input that ends inside a chunk header, the start bytes or a stored chunk
// stops with the step recorded.
TEST(Lzma2, StopsWithTheStepRecorded) {
  struct step_case {
    bytes data;
    uint32_t step;
  };
  const step_case cases[] = {
      {{0xE0}, STEP_UNPACKED_HIGH},
      {{0xE0, 0x00}, STEP_UNPACKED_LOW},
      {{0xE0, 0x00, 0x00}, STEP_PACKED_HIGH},
      {{0xE0, 0x00, 0x00, 0x00}, STEP_PACKED_LOW},
      {{0xE0, 0x00, 0x00, 0x00, 0x10}, STEP_PROPERTIES},
      {{0xE0, 0x00, 0x00, 0x00, 0x10, 0x5D, 0x00, 0x00}, STEP_RC_START},
      {{0x01, 0x00, 0x09, 'a', 'b'}, STEP_STORED},
  };
  for (const step_case& c : cases) {
    chunk_runner runner(c.data, 64);
    EXPECT_EQ(runner.run(), RESULT_MORE);
    EXPECT_EQ(runner.state->step, c.step);
    EXPECT_EQ(runner.io.input_pos, c.data.size());
  }
  chunk_runner stored({0x01, 0x00, 0x09, 'a', 'b'}, 64);
  stored.run();
  EXPECT_EQ(stored.state->packed_left, 8u);
  EXPECT_EQ(stored.produced(), text_bytes("ab"));
}

TEST(Lzma2, LargestSizes) {
  chunk_runner lzma({0xFF, 0xFF, 0xFF, 0x00}, 64);
  EXPECT_EQ(lzma.run(), RESULT_MORE);
  EXPECT_EQ(lzma.state->unpacked_left, 2097152u);
  chunk_runner stored({0x01, 0xFF, 0xFF}, 64);
  EXPECT_EQ(stored.run(), RESULT_MORE);
  EXPECT_EQ(stored.state->packed_left, 65536u);
  bytes big(65536, 'x');
  chunk_runner full(stored_lzma2(big), big.size());
  EXPECT_EQ(full.run(), RESULT_DONE);
  EXPECT_EQ(full.produced(), big);
}

// A chunk whose last packed byte is the input's last byte goes through the
// staged path with its zero tail; the output is the same as with more input.
TEST(Lzma2, ChunkEndingAtTheInputEnd) {
  lzma_test_encoder e;
  for (int i = 0; i < 2000; ++i) e.literal(static_cast<uint8_t>((i * i) >> 3));
  e.match(100, 273);
  bytes expected = e.unpacked();
  bytes data = single_chunk_block(e);
  bytes cut(data.begin(), data.end() - 1);  // without the end byte
  chunk_runner at_end(cut, expected.size());
  EXPECT_EQ(at_end.run(), RESULT_MORE);
  EXPECT_EQ(at_end.state->step, STEP_CONTROL);
  EXPECT_EQ(at_end.io.input_pos, cut.size());
  EXPECT_EQ(at_end.produced(), expected);

  bytes padded = data;
  padded.resize(data.size() + 40, 0xAA);
  chunk_runner with_more(padded, expected.size());
  EXPECT_EQ(with_more.run(), RESULT_DONE);
  EXPECT_EQ(with_more.io.input_pos, data.size());
  EXPECT_EQ(with_more.produced(), expected);
}

// Input handed over one byte at a time: every byte may be the last one, so
// every staging path runs; the result must not change.
TEST(Lzma2, InputArrivingByteByByte) {
  lzma_test_encoder e;
  for (int i = 0; i < 600; ++i) {
    e.literal(static_cast<uint8_t>(i * 13));
    if (i % 50 == 49) e.match(static_cast<uint32_t>(i % 37), 20 + i % 200);
  }
  bytes expected = e.unpacked();
  bytes data = single_chunk_block(e);
  chunk_runner runner(data, expected.size());
  uint32_t result = RESULT_MORE;
  for (uint32_t size = 1; size <= data.size() && result == RESULT_MORE; ++size) {
    runner.io.input_size = size;
    result = runner.run();
    ASSERT_LE(runner.io.input_pos, size);
  }
  EXPECT_EQ(result, RESULT_DONE);
  EXPECT_EQ(runner.produced(), expected);
}

// A block whose last symbol is a new match that reads about 18 input bytes,
// close to the most that one symbol with the closing normalisation may read
// (LZMA2_SYMBOL_READ_MAX). Before it, the model is trained against every bit
// that the match decodes: in each tree deepest node first, so that the last
// training of every node on the match's paths went the other way. pb 0 keeps
// a single position state; 128 KiB of random bytes from stored chunks give
// the distances of slot 32 room. expected gets the block's output.
bytes costly_match_block(bytes* expected) {
  lzma_test_encoder e(3, 0, 0);
  bytes context(1u << 17);
  uint32_t seed = 12345;
  for (uint8_t& b : context) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    b = static_cast<uint8_t>(seed);
  }
  e.stored(context);
  const int rounds = 150;
  // The high length tree against length 18 (all zeros): k zeros then a one.
  for (int k = 7; k >= 0; --k)
    for (int i = 0; i < rounds; ++i) e.match(3, 18 + (0x80u >> k));
  for (int i = 0; i < rounds; ++i) e.match(3, 12);  // choice2 against 1
  // Lengths 2..9 (choice against 1), with distances whose slots leave the
  // path of slot 31 (011111) one node earlier each time, and whose four low
  // bits leave the path of the align bits 1111 likewise.
  const struct {
    uint32_t slot, low_bits;
  } distances[] = {{30, 7}, {28, 7}, {24, 7}, {16, 3}, {14, 1}, {32, 0}};
  for (const auto& d : distances)
    for (int i = 0; i < rounds; ++i)
      e.match(((2 | (d.slot & 1)) << ((d.slot >> 1) - 1)) | d.low_bits, 6);
  // Repeats in state 0 (a new match there is then unlikely), each followed by
  // the three literals back to state 0; then literals in state 0.
  for (int i = 0; i < rounds; ++i) {
    e.rep(0, 2);
    e.literal(1);
    e.literal(2);
    e.literal(3);
  }
  for (int i = 0; i < 2 * rounds; ++i) e.literal(static_cast<uint8_t>(i));
  e.match((3u << 14) | 0x2AB0 | 15, 18);  // slot 31, align bits 1111
  *expected = e.unpacked();
  bytes data = stored_lzma2(context);
  data.pop_back();  // the end byte
  append(&data, lzma_chunk(0xC0, static_cast<uint32_t>(expected->size() - context.size()),
                           e.finish(), e.properties()));
  data.push_back(0x00);
  return data;
}

// Input that ends inside the chunk exactly at an inaccessible page, at every
// byte around the costly match: no symbol starts where it could read past
// the input, and the layer resumed with the whole input gives the same
// output.
TEST(Lzma2, InputEndingAtAGuardPage) {
  bytes expected;
  bytes data = costly_match_block(&expected);
  for (size_t cut = data.size() - 64; cut < data.size(); ++cut) {
    chunk_runner runner(bytes(data.begin(), data.begin() + cut), expected.size());
    ASSERT_EQ(runner.run(), RESULT_MORE) << "cut at " << cut;
    guarded_buffer whole(data);
    runner.io.input = whole.data();
    runner.io.input_size = static_cast<uint32_t>(data.size());
    ASSERT_EQ(runner.run(), RESULT_DONE) << "cut at " << cut;
    ASSERT_TRUE(runner.produced() == expected) << "cut at " << cut;
  }
}

TEST(Lzma2, ChunkEndChecks) {
  lzma_test_encoder e;
  for (int i = 0; i < 100; ++i) e.literal(static_cast<uint8_t>(i));
  uint32_t unpacked = static_cast<uint32_t>(e.unpacked().size());
  bytes packed = e.finish();

  bytes spare = packed;
  spare.push_back(0x00);
  bytes leftover = lzma_chunk(0xE0, unpacked, spare, 0x5D);
  leftover.push_back(0x00);
  chunk_runner left(leftover, 200);
  EXPECT_EQ(left.run(), RESULT_CORRUPT) << "packed bytes left over";

  for (uint32_t extra : {1u, 50u}) {
    bytes longer = lzma_chunk(0xE0, unpacked + extra, packed, 0x5D);
    longer.push_back(0x00);
    longer.resize(longer.size() + 30, 0x00);
    chunk_runner more(longer, 400);
    EXPECT_EQ(more.run(), RESULT_CORRUPT) << "reading beyond the chunk";
  }
}

// A match whose distance's direct bits are decoded while code has passed
// range by more than 2^31, which no encoder produces: the signed rule gives
// the expected bytes up to the chunk's end, where the chunk is refused; an
// unsigned-borrow rule decodes another distance and other bytes from 66,586 on.
TEST(Lzma2, DirectBitsPastTheRange) {
  bytes expected = read_fixture("direct-bits-past-range.expected");
  chunk_runner runner(read_fixture("direct-bits-past-range.lzma2"), expected.size(), 64 * 1024);
  EXPECT_EQ(runner.run(), RESULT_CORRUPT);
  EXPECT_EQ(runner.state->step, STEP_LZMA);
  EXPECT_EQ(runner.state->unpacked_left, 0u) << "refused before the chunk's end";
  bytes produced = runner.produced();
  ASSERT_EQ(produced.size(), expected.size());
  auto difference = std::mismatch(produced.begin(), produced.end(), expected.begin());
  EXPECT_TRUE(difference.first == produced.end())
      << "differs from byte " << (difference.first - produced.begin()) << " on";
}

// Output room that ends inside a match keeps it in pending_len; more room
// lets the layer finish it before any new symbol.
TEST(Lzma2, OutputRoomEndingInsideAMatch) {
  lzma_test_encoder e;
  e.literal('a');
  e.literal('b');
  e.match(1, 200);
  e.literal('z');
  bytes expected = e.unpacked();
  chunk_runner runner(single_chunk_block(e), expected.size());
  runner.io.output_limit = 50;
  EXPECT_EQ(runner.run(), RESULT_MORE);
  EXPECT_EQ(runner.io.output_pos, 50u);
  EXPECT_EQ(runner.state->model.pending_len, 152u);
  // The window is fixed at its reset; widen it as a reset with the whole
  // room would have, so that the next run must finish the match first.
  runner.io.output_limit = static_cast<uint32_t>(expected.size());
  EXPECT_EQ(runner.run(), RESULT_MORE) << "room added after the window reset is not used";
  runner.state->window.end = runner.io.output_limit;
  EXPECT_EQ(runner.run(), RESULT_DONE);
  EXPECT_EQ(runner.produced(), expected);
}

// A match cut by the output limit with 1, 2 or 272 bytes to go (a run copies
// at least the first byte of every match it decodes, so 272 is the most)
// is finished by the next call before any new symbol.
TEST(Lzma2, ResumingAMatchCutByTheOutputLimit) {
  const struct {
    uint32_t length, pending;
  } cases[] = {{2, 1}, {273, 1}, {3, 2}, {273, 2}, {273, 272}};
  for (const auto& c : cases) {
    lzma_test_encoder e;
    e.literal('a');
    e.literal('b');
    e.literal('c');
    e.match(2, c.length);
    e.literal('z');
    e.match(0, 5);
    bytes expected = e.unpacked();
    chunk_runner runner(single_chunk_block(e), expected.size());
    // The control byte alone: the window is reset with the whole room.
    runner.io.input_size = 1;
    EXPECT_EQ(runner.run(), RESULT_MORE);
    runner.io.input_size = static_cast<uint32_t>(runner.input.size());
    runner.io.output_limit = 3 + c.length - c.pending;
    EXPECT_EQ(runner.run(), RESULT_MORE) << c.length << " " << c.pending;
    EXPECT_EQ(runner.state->model.pending_len, c.pending) << c.length;
    runner.io.output_limit = static_cast<uint32_t>(expected.size());
    EXPECT_EQ(runner.run(), RESULT_DONE) << c.length << " " << c.pending;
    EXPECT_EQ(runner.produced(), expected) << c.length << " " << c.pending;
  }
}

}  // namespace
