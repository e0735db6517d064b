// xz_decompress_buffer: its messages, the heap around it, the output bound;
// its body xz_decode_stream and the messages of xz_result_message.
#include <gtest/gtest.h>

#include "tests/xz/test_support.h"
#include "xz/heap.h"
#include "xz/stream.h"
#include "xz/xz.h"

namespace {

const char* const corrupt = "XZ-compressed data is corrupt";
const char* const bad_magic = "Input is not in the XZ format (wrong magic bytes)";
const char* const unsupported =
    "Input was encoded with settings that are not supported by this XZ decoder";
const char* const no_memory = "XZ decompressor ran out of memory";

const bytes hello = text_bytes("hello");
bytes hello_stream() { return build_stream({{stored_lzma2(hello), hello}}); }

TEST(Driver, MessagesAndTheHeapAfterEachCall) {
  bytes good = hello_stream();
  bytes padded = good;
  append_le32(&padded, 5);  // the image's unpacked-size word
  bytes crc64 = stream_header(4);
  append(&crc64, bytes(good.begin() + 12, good.end()));
  struct driver_case {
    const char* name;
    bytes stream;
    const char* message;  // null: success
  };
  const driver_case cases[] = {
      {"valid", good, nullptr},
      {"valid with the size word behind", padded, nullptr},
      {"empty", {}, corrupt},
      {"eleven bytes", bytes(good.begin(), good.begin() + 11), corrupt},
      {"wrong magic", bytes(12, 0x42), bad_magic},
      {"CRC-64", crc64, unsupported},
      {"cut after the header", bytes(good.begin(), good.begin() + 20), corrupt},
  };
  for (const driver_case& c : cases) {
    decode_outcome out = decode(c.stream, 64);
    EXPECT_EQ(out.status, c.message ? -1 : 0) << c.name;
    EXPECT_EQ(out.message, c.message ? c.message : "") << c.name;
    EXPECT_EQ(out.messages, c.message ? 1 : 0) << c.name;
    EXPECT_EQ(heap_live_count, 0) << c.name;
    EXPECT_EQ(heap_next, heap_start) << c.name << ": the heap rewound";
  }
}

TEST(Driver, EveryCutOfAStreamIsCorrupt) {
  bytes good = hello_stream();
  for (size_t size = 0; size < good.size(); ++size) {
    decode_outcome out = decode(bytes(good.begin(), good.begin() + size), 64);
    EXPECT_EQ(out.message, corrupt) << size;
  }
}

// The output bound: a stream that would write more than the room ends as
// corrupt and writes nothing beyond it (the room ends at a guard page).
TEST(Driver, OutputLimitIsNeverExceeded) {
  bytes data(70000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  bytes stream = build_stream({{stored_lzma2(data), data}});
  EXPECT_EQ(decode(stream, data.size()).status, 0);
  for (size_t room : {size_t{0}, size_t{1}, size_t{65536}, data.size() - 1}) {
    decode_outcome out = decode(stream, room);
    EXPECT_EQ(out.message, corrupt) << room;
  }
}

TEST(Driver, HeapTooSmall) {
  bytes good = hello_stream();
  uint8_t output[8];
  auto ignore = [](const char*) {};
  // No room even for the first record: the refusal is sticky on this heap.
  use_test_heap(sizeof(stream_decoder) / 2);
  std::string message;
  static std::string* sink;
  sink = &message;
  auto record = [](const char* m) { *sink = m; };
  EXPECT_EQ(xz_decompress_buffer(good.data(), static_cast<uint32_t>(good.size()), output, 8, record), -1);
  EXPECT_EQ(message, no_memory);
  EXPECT_EQ(heap_live_count, 0);

  // The first two records fit, the third does not: their release rewinds.
  use_test_heap(sizeof(stream_decoder) + 64);
  message.clear();
  EXPECT_EQ(xz_decompress_buffer(good.data(), static_cast<uint32_t>(good.size()), output, 8, record), -1);
  EXPECT_EQ(message, no_memory);
  EXPECT_EQ(heap_live_count, 0);
  EXPECT_EQ(heap_next, heap_start);
  (void)ignore;
}

TEST(Driver, TwoCallsInARow) {
  bytes good = hello_stream();
  use_test_heap();
  uint8_t output[8] = {};
  auto fail = [](const char* m) { FAIL() << m; };
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(xz_decompress_buffer(good.data(), static_cast<uint32_t>(good.size()), output, 8, fail), 0);
    EXPECT_EQ(heap_next, heap_start);
  }
  EXPECT_EQ(bytes(output, output + 5), hello);
}

// One stream at a time, as the host tools walk a file: the positions stand
// just past the stream and its data, or are put back on a failure, whose
// result gives the driver's message; the heap is free after each call.
TEST(Driver, DecodeStreamKeepsThePositions) {
  bytes good = hello_stream();
  bytes followed = good;
  append(&followed, bytes{0, 0, 0, 0, 0xfd, '7', 'z'});  // padding and a next stream's start
  bytes crc64 = stream_header(4);
  append(&crc64, bytes(good.begin() + 12, good.end()));
  struct stream_case {
    const char* name;
    bytes input;
    uint32_t output_limit;
    uint32_t result;
    uint32_t input_pos, output_pos;
  };
  const uint32_t good_size = static_cast<uint32_t>(good.size());
  const stream_case cases[] = {
      {"one stream", good, 8, RESULT_DONE, good_size, 5},
      {"bytes after the stream", followed, 8, RESULT_DONE, good_size, 5},
      {"empty", {}, 8, RESULT_CORRUPT, 0, 0},
      {"wrong magic", bytes(12, 0x42), 8, RESULT_BAD_MAGIC, 0, 0},
      {"CRC-64", crc64, 8, RESULT_UNSUPPORTED, 0, 0},
      {"cut", bytes(good.begin(), good.end() - 1), 8, RESULT_CORRUPT, 0, 0},
  };
  use_test_heap();
  for (const stream_case& c : cases) {
    uint8_t output[8] = {};
    stream_io io{c.input.data(), 0, static_cast<uint32_t>(c.input.size()), output, 0, c.output_limit};
    EXPECT_EQ(xz_decode_stream(&io), c.result) << c.name;
    EXPECT_EQ(io.input_pos, c.input_pos) << c.name;
    EXPECT_EQ(io.output_pos, c.output_pos) << c.name;
    EXPECT_EQ(heap_live_count, 0) << c.name;
    EXPECT_EQ(heap_next, heap_start) << c.name;
  }
}

TEST(Driver, ResultMessages) {
  const struct {
    uint32_t result;
    const char* message;
  } cases[] = {
      {RESULT_NO_MEMORY, no_memory},
      {RESULT_BAD_MAGIC, bad_magic},
      {RESULT_UNSUPPORTED, unsupported},
      {RESULT_CORRUPT, corrupt},
      {RESULT_STALLED, corrupt},
      {RESULT_MORE, "Bug in the XZ decompressor"},
      {RESULT_DONE, "Bug in the XZ decompressor"},
      {RESULT_CHECK_UNSUPPORTED, "Bug in the XZ decompressor"},
      {RESULT_OVER_LIMIT, "Bug in the XZ decompressor"},
  };
  for (const auto& c : cases) EXPECT_STREQ(xz_result_message(c.result), c.message) << c.result;
}

}  // namespace
