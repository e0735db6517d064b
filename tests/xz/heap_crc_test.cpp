// The decompression heap and the CRC-32.
#include <gtest/gtest.h>

#include "tests/xz/test_support.h"
#include "xz/crc32.h"
#include "xz/heap.h"

namespace {

// The 8-byte alignment makes heap_start a multiple of 8, so the tests can expect exact offsets
// from it.
alignas(8) uint8_t arena[256];

// Puts the heap globals in a known state. An end_offset of 0 sets heap_end to 0, which stands for
// no limit. heap_next starts at 0 and not at heap_start, so the first accepted request has to set
// it.
void fresh_heap(uintptr_t end_offset) {
  heap_start = reinterpret_cast<uintptr_t>(arena);
  heap_end = end_offset ? heap_start + end_offset : 0;
  heap_next = 0;
  heap_live_count = 0;
}

uintptr_t at(void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(Heap, BumpsAlignsAndRefuses) {
  fresh_heap(64);
  EXPECT_EQ(at(heap_alloc(0)), heap_start);
  EXPECT_EQ(heap_next, heap_start);
  EXPECT_EQ(heap_live_count, 1);

  fresh_heap(64);
  EXPECT_EQ(at(heap_alloc(5)), heap_start);
  // The 5-byte block ends at offset 5, and the next one starts at the following multiple of 8.
  EXPECT_EQ(at(heap_alloc(1)), heap_start + 8);
  EXPECT_EQ(heap_live_count, 2);

  fresh_heap(64);
  EXPECT_NE(heap_alloc(63), nullptr);
  fresh_heap(64);
  EXPECT_EQ(heap_alloc(64), nullptr) << "ending exactly at heap_end is refused";
  EXPECT_EQ(heap_live_count, 0);
}

TEST(Heap, RefusalStaysUntilRewind) {
  fresh_heap(64);
  void* a = heap_alloc(16);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(heap_alloc(100), nullptr);
  EXPECT_EQ(heap_alloc(0), nullptr) << "a refused request leaves heap_next beyond the end";
  // The refused requests were not counted, so this one free brings the live count to 0 and rewinds
  // the heap.
  heap_free(a);
  EXPECT_EQ(heap_live_count, 0);
  EXPECT_EQ(at(heap_alloc(8)), heap_start);
}

TEST(Heap, NegativeSizeAndNoLimit) {
  fresh_heap(64);
  EXPECT_EQ(heap_alloc(-1), nullptr);
  EXPECT_EQ(heap_next, 0u);
  EXPECT_EQ(heap_live_count, 0);

  // The result is only compared with null and must not be written through, since the block reaches
  // far beyond the arena.
  fresh_heap(0);
  EXPECT_NE(heap_alloc(0x7FFFFFFF), nullptr) << "heap_end 0 means no limit";
  heap_free(nullptr);
}

TEST(Crc32, TableAndCheckValues) {
  crc32_build_table();
  EXPECT_EQ(crc32_table[0], 0x00000000u);
  EXPECT_EQ(crc32_table[1], 0x77073096u);
  // Index 128 has only its top bit set, so the bit arrives at the bottom in the last of eight
  // shifts and the entry is the reflected polynomial itself.
  EXPECT_EQ(crc32_table[128], 0xEDB88320u);
  EXPECT_EQ(crc32_table[255], 0x2D02EF8Du);
  EXPECT_EQ(crc32_of(text_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32_update(0x12345678, nullptr, 0), 0x12345678u);
  EXPECT_EQ(crc32_of(bytes{0x00, 0x01}), 0x36DE2269u);
}

// Long buffers run in interleaved chains: they must agree with the plain
// byte-by-byte definition at every length around the switch-over.
TEST(Crc32, LongBuffersAndContinuation) {
  bytes data(70000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
  crc32_build_table();
  for (uint32_t length : {4095u, 4096u, 4097u, 4103u, 65536u, 70000u}) {
    // crc32_update takes and returns complemented values, so the plain loop starts from the
    // complement and is complemented again for the comparison.
    uint32_t plain = ~0x5A5A5A5Au;
    for (uint32_t i = 0; i < length; ++i)
      plain = crc32_table[(plain ^ data[i]) & 0xFF] ^ (plain >> 8);
    EXPECT_EQ(crc32_update(0x5A5A5A5A, data.data(), length), ~plain) << length;
  }
  uint32_t whole = crc32_update(0, data.data(), 70000);
  EXPECT_EQ(crc32_update(crc32_update(0, data.data(), 5000), data.data() + 5000, 65000), whole);
}

// Words are read from 4-byte boundaries: every start offset, with lengths
// that end in the byte prefix, in whole words, in a word tail and across the
// interleaved chains, must agree with the byte-by-byte definition.
TEST(Crc32, EveryAlignmentAndTail) {
  // The furthest read ends at 7 + 19990 = 19997, inside the buffer.
  bytes data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 197 + (i >> 5));
  crc32_build_table();
  for (uint32_t offset = 0; offset < 8; ++offset) {
    for (uint32_t length : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 4100u, 16387u, 19990u}) {
      uint32_t plain = ~0u;
      for (uint32_t i = 0; i < length; ++i)
        plain = crc32_table[(plain ^ data[offset + i]) & 0xFF] ^ (plain >> 8);
      EXPECT_EQ(crc32_update(0, data.data() + offset, length), ~plain)
          << "offset " << offset << " length " << length;
    }
  }
}

}  // namespace
