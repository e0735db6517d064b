// The container decoder: every check of its failure table on hand-built
// streams, and the positions it leaves.
#include <gtest/gtest.h>

#include <functional>

#include "tests/xz/test_support.h"
#include "xz/heap.h"
#include "xz/stream.h"

namespace {

struct run_outcome {
  uint32_t result;
  uint32_t input_pos;
  uint32_t output_pos;
};

// Hands over the whole stream and all the room in a single call, so truncated input comes back as
// RESULT_CORRUPT and not as a request for more.
run_outcome run_stream(const bytes& stream, size_t room = 4096) {
  use_test_heap();
  guarded_buffer input(stream);
  guarded_buffer output(room);
  stream_decoder* decoder = stream_decoder_create();
  stream_io io{input.data(), 0, static_cast<uint32_t>(input.size()), output.data(), 0,
               static_cast<uint32_t>(room)};
  uint32_t result = stream_decoder_run(decoder, &io);
  return {result, io.input_pos, io.output_pos};
}

const bytes hello = text_bytes("hello");

// The stored form takes 9 bytes: a control byte, two size bytes, the five letters and the end
// byte.
block_spec hello_block(bool sizes = false) { return {stored_lzma2(hello), hello, false, 0, sizes}; }

// A one-block stream whose block header fields are given.
bytes stream_with_header(const bytes& header, uint8_t check_type = 1) {
  bytes s = stream_header(check_type);
  append(&s, header);
  bytes data = stored_lzma2(hello);
  append(&s, data);
  // Block data is padded to a multiple of four, here from 9 bytes to 12.
  for (size_t i = data.size(); i % 4; ++i) s.push_back(0);
  if (check_type == 1) append_le32(&s, crc32_of(hello));
  // The record holds the block size without its padding: a 12-byte header with 9 bytes of data and
  // a 4-byte check gives 25. The index matches the block whatever the header fields say, so a
  // failure comes from the header under test.
  bytes index = index_bytes({{header.size() + data.size() + (check_type == 1 ? 4u : 0u), 5}});
  append(&s, index);
  // The footer stores the index size in four-byte units less one. An index with one small record
  // is 8 bytes long, which gives 1.
  append(&s, stream_footer(static_cast<uint32_t>(index.size() / 4 - 1), check_type));
  return s;
}

// Works on a copy, so the good stream can be reused. at() throws on an offset outside the stream
// instead of writing past it.
bytes with_byte(bytes s, size_t at, uint8_t value) {
  s.at(at) = value;
  return s;
}

// The stream header and the empty stream.
bytes header_with_check(uint8_t flags0, uint8_t check) {
  bytes s = stream_header(check, flags0);
  append(&s, index_bytes({}));
  append(&s, stream_footer(1, check));
  return s;
}

struct stream_case {
  const char* name;
  bytes stream;
  uint32_t result;
};

// Each case starts from a valid stream or valid parts and spoils a chosen spot. Where a faulty
// index is built by hand, its CRC is computed again, so that the decoder gets past the CRC and
// meets the intended fault.
TEST(Stream, FailureTable) {
  bytes good = build_stream({hello_block()});
  bytes sized = build_stream({hello_block(true)});
  size_t block_at = 12;
  // The first header byte holds the size in four-byte units less one. A value of 2 means 12 bytes,
  // which puts the data at 24 and the index at 40.
  size_t header_size = (good[block_at] + 1) * 4;
  size_t data_at = block_at + header_size;
  size_t index_at = data_at + 9 + 3 + 4;  // stored "hello" is 9 bytes, padded to 12, then the check
  bytes two_records = build_stream({hello_block(), hello_block()});

  // Block padding: stored 'hello' is 9 bytes of LZMA2 data, 3 of padding.
  bytes bad_padding = with_byte(good, data_at + 9, 1);
  bytes bad_check = with_byte(good, data_at + 12, good[data_at + 12] ^ 1);

  // Index claiming two records after one block (its CRC is right).
  bytes count_two = good;
  {
    bytes index = index_bytes({{good.size(), 5}, {good.size(), 5}});
    count_two.resize(index_at);
    append(&count_two, index);
    append(&count_two, stream_footer(static_cast<uint32_t>(index.size() / 4 - 1)));
  }
  // Keeps the good stream up to the end of its block and puts another index and footer behind it.
  // backward_change shifts the index size stored in the footer by that many four-byte units.
  auto with_index = [&](const bytes& index, int backward_change = 0) {
    bytes s(good.begin(), good.begin() + index_at);
    append(&s, index);
    append(&s, stream_footer(static_cast<uint32_t>(index.size() / 4 - 1 + backward_change)));
    return s;
  };
  // The 3 bytes of block padding are left out on purpose, since the index records the size without
  // them.
  uint64_t unpadded = header_size + 9 + 4;
  bytes unpadded_off = with_index(index_bytes({{unpadded + 1, 5}}));
  bytes unpacked_off = with_index(index_bytes({{unpadded, 6}}));
  bytes not_minimal;
  {
    // After the zero indicator byte, 0x80 0x00 spells the record count 0 in two bytes where one
    // would do. One padding byte then fills the four.
    bytes index = {0x00, 0x80, 0x00, 0x00};
    append_le32(&index, crc32_of(index));
    not_minimal = with_index(index);
  }
  // Two records take 6 index bytes and 2 of padding; only the padding is wrong.
  bytes index_padding = two_records;
  {
    bytes index = index_bytes({{unpadded, 5}, {unpadded, 5}});
    // Cuts off the CRC, leaving 6 index bytes and 2 of padding. The last padding byte is then set,
    // and a new CRC covers the changed bytes.
    index.resize(8);
    index[7] = 1;
    append_le32(&index, crc32_of(index));
    // Removes the old 12-byte index and the 12-byte footer.
    index_padding.resize(index_padding.size() - 24);
    append(&index_padding, index);
    append(&index_padding, stream_footer(2));
  }
  bytes bad_backward = with_index(index_bytes({{unpadded, 5}}), 1);
  bytes footer_check = with_index(index_bytes({{unpadded, 5}}));
  footer_check.resize(footer_check.size() - 12);
  // The index size of 1 is right for these 8 bytes, so the footer disagrees with the stream header
  // only in its check type.
  append(&footer_check, stream_footer(1, 0));
  // The footer CRC does not cover the two magic bytes, so it needs no update here.
  bytes footer_magic = with_byte(good, good.size() - 1, 'X');

  // Flag value 1 announces two filters, but the 8-byte header is full after the ARM entry, so
  // nothing is left to describe LZMA2.
  bytes arm_no_lzma2 = stream_with_header(block_header({0x01, 0x07, 0x00}, 1));
  // Flag 0x40 adds a Compressed Size field, here 9. Only one byte then remains before the CRC, too
  // few for the two-byte ARM entry, and this is expected as unsupported and not as corrupt.
  bytes arm_no_room = stream_with_header(block_header({0x41, 0x09, 0x00}, 1));

  // Damaged or inconsistent data expects RESULT_CORRUPT, while settings outside the decoder's
  // range expect RESULT_UNSUPPORTED. Non-zero header padding belongs to the second group. The size
  // cases sit one below and one above the true values, 9 packed and 5 unpacked bytes.
  const stream_case cases[] = {
      {"empty input", {}, RESULT_CORRUPT},
      {"eleven bytes", bytes(good.begin(), good.begin() + 11), RESULT_CORRUPT},
      {"wrong magic", with_byte(good, 0, 0xFE), RESULT_BAD_MAGIC},
      {"header only", bytes(good.begin(), good.begin() + 12), RESULT_CORRUPT},
      {"header CRC", with_byte(good, 8, good[8] ^ 1), RESULT_CORRUPT},
      {"CRC-64 check", header_with_check(0, 4), RESULT_UNSUPPORTED},
      {"SHA-256 check", header_with_check(0, 10), RESULT_UNSUPPORTED},
      {"check type 16", header_with_check(0, 16), RESULT_UNSUPPORTED},
      {"first flags byte 1", header_with_check(1, 1), RESULT_UNSUPPORTED},
      {"no blocks", header_with_check(0, 1), RESULT_DONE},
      {"no blocks, no check", header_with_check(0, 0), RESULT_DONE},
      {"one block", good, RESULT_DONE},
      {"one block without check", build_stream({hello_block()}, 0), RESULT_DONE},
      {"sizes in the header", sized, RESULT_DONE},
      {"block header CRC", with_byte(good, block_at + 2, good[block_at + 2] ^ 1), RESULT_CORRUPT},
      {"reserved block flag", stream_with_header(block_header({0x04, 0x21, 0x01, 0x00})), RESULT_UNSUPPORTED},
      {"three filters", stream_with_header(block_header({0x02, 0x21, 0x01, 0x00})), RESULT_UNSUPPORTED},
      {"size field runs past the header",
       stream_with_header(block_header({0x40, 0x80, 0x80}, 1)), RESULT_CORRUPT},
      {"size field not minimal", stream_with_header(block_header({0x40, 0x85, 0x00, 0x21, 0x01, 0x00})),
       RESULT_CORRUPT},
      {"size field of ten bytes",
       stream_with_header(block_header({0x40, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                        0x01, 0x21, 0x01, 0x00})),
       RESULT_CORRUPT},
      {"ARM filter without LZMA2 bytes", arm_no_lzma2, RESULT_CORRUPT},
      {"no room for the ARM filter", arm_no_room, RESULT_UNSUPPORTED},
      {"first of two filters not ARM", stream_with_header(block_header({0x01, 0x03, 0x00, 0x21, 0x01, 0x00})),
       RESULT_UNSUPPORTED},
      {"ARM start offset", stream_with_header(block_header({0x01, 0x07, 0x04, 0, 0, 0, 0, 0x21, 0x01, 0x00})),
       RESULT_UNSUPPORTED},
      {"filter not LZMA2", stream_with_header(block_header({0x00, 0x03, 0x01, 0x00})), RESULT_UNSUPPORTED},
      {"LZMA2 properties size 2", stream_with_header(block_header({0x00, 0x21, 0x02, 0x00, 0x00})),
       RESULT_UNSUPPORTED},
      {"no byte for the LZMA2 property", stream_with_header(block_header({0x00, 0x21, 0x01}, 1)),
       RESULT_CORRUPT},
      {"dictionary byte 40", stream_with_header(block_header({0x00, 0x21, 0x01, 40})), RESULT_UNSUPPORTED},
      {"dictionary byte 39", stream_with_header(block_header({0x00, 0x21, 0x01, 39})), RESULT_DONE},
      {"non-zero header padding", stream_with_header(block_header({0x00, 0x21, 0x01, 0x00, 0x00, 0x01})),
       RESULT_UNSUPPORTED},
      {"1024-byte block header", stream_with_header(block_header({0x00, 0x21, 0x01, 0x00}, 0xFF)),
       RESULT_DONE},
      {"header Uncompressed Size one short",
       stream_with_header(block_header(block_header_fields(false, 0, -1, 4))), RESULT_CORRUPT},
      {"header Uncompressed Size one over",
       stream_with_header(block_header(block_header_fields(false, 0, -1, 6))), RESULT_CORRUPT},
      {"header Compressed Size one short",
       stream_with_header(block_header(block_header_fields(false, 0, 8, -1))), RESULT_CORRUPT},
      {"header Compressed Size one over",
       stream_with_header(block_header(block_header_fields(false, 0, 10, -1))), RESULT_CORRUPT},
      {"non-zero block padding", bad_padding, RESULT_CORRUPT},
      {"block check", bad_check, RESULT_CORRUPT},
      {"index count 2 after one block", count_two, RESULT_CORRUPT},
      {"index count 1 after two blocks",
       [&] {
         bytes s = two_records;
         // The index and footer of the one-block stream replace those of the two-block stream.
         // They agree with each other, so the fault lies in the record count.
         bytes one(good.begin() + index_at, good.end());
         s.resize(s.size() - 24);
         append(&s, one);
         return s;
       }(),
       RESULT_CORRUPT},
      {"Unpadded Size off by one", unpadded_off, RESULT_CORRUPT},
      {"Uncompressed Size off by one", unpacked_off, RESULT_CORRUPT},
      {"index integer 0x80 0x00", not_minimal, RESULT_CORRUPT},
      {"non-zero index padding", index_padding, RESULT_CORRUPT},
      {"index CRC", with_byte(good, index_at + 4, good[index_at + 4] ^ 1), RESULT_CORRUPT},
      {"Backward Size", bad_backward, RESULT_CORRUPT},
      {"footer check type differs", footer_check, RESULT_CORRUPT},
      {"footer magic", footer_magic, RESULT_CORRUPT},
      {"footer CRC", with_byte(good, good.size() - 12, good[good.size() - 12] ^ 1), RESULT_CORRUPT},
      {"footer flags byte", with_byte(good, good.size() - 4, 1), RESULT_CORRUPT},
      {"two blocks", two_records, RESULT_DONE},
      {"truncated footer", bytes(good.begin(), good.end() - 1), RESULT_CORRUPT},
  };
  for (const stream_case& c : cases) {
    run_outcome out = run_stream(c.stream);
    EXPECT_EQ(out.result, c.result) << c.name;
    // Success must use up the whole stream. After a failure both positions must be 0, even where
    // the block was already decoded before a bad check, index or footer was found.
    if (c.result == RESULT_DONE) {
      EXPECT_EQ(out.input_pos, c.stream.size()) << c.name;
    } else {
      EXPECT_EQ(out.input_pos, 0u) << c.name << ": positions are put back";
      EXPECT_EQ(out.output_pos, 0u) << c.name;
    }
  }
}

// The decoder stops right behind the footer and leaves what follows to its caller, so input_pos is
// the old end and not the size with the four extra bytes.
TEST(Stream, BytesAfterTheFooterAreNotRead) {
  bytes s = build_stream({hello_block()});
  size_t end = s.size();
  append(&s, {0xDE, 0xAD, 0xBE, 0xEF});
  run_outcome out = run_stream(s);
  EXPECT_EQ(out.result, RESULT_DONE);
  EXPECT_EQ(out.input_pos, end);
  EXPECT_EQ(out.output_pos, 5u);
}

TEST(Stream, OutputRoomRunningOutStalls) {
  bytes s = build_stream({hello_block()});
  // One byte too little room is reported as a stall and not as corrupt data. The next line shows
  // that an exact fit is enough, with no spare byte needed.
  EXPECT_EQ(run_stream(s, 4).result, RESULT_STALLED);
  EXPECT_EQ(run_stream(s, 5).result, RESULT_DONE);
}

// Each byte carries seven bits, lowest group first, and its top bit says that another byte
// follows. So 0x80 0x01 is 0 + (1 << 7) = 128.
TEST(Stream, MultibyteIntegers) {
  struct integer_case {
    bytes encoded;
    uint32_t result;
    uint64_t value;
  };
  // Nine bytes hold 63 bits, the largest value accepted, and a tenth byte is corrupt. A final zero
  // byte after a continuation is refused because a shorter form exists. Input that ends on a
  // continuation byte asks for more.
  const integer_case cases[] = {
      {{0x00}, RESULT_DONE, 0},
      {{0x7F}, RESULT_DONE, 127},
      {{0x80, 0x01}, RESULT_DONE, 128},
      {{0x80, 0x00}, RESULT_CORRUPT, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, RESULT_DONE, 0x7FFFFFFFFFFFFFFFull},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, RESULT_CORRUPT, 0},
      {{0x80, 0x80}, RESULT_MORE, 0},
  };
  for (const integer_case& c : cases) {
    // The partial value and its bit position live in the decoder, so each case needs one that
    // starts from zero.
    stream_decoder decoder{};
    uint32_t pos = 0;
    EXPECT_EQ(read_multibyte_integer(&decoder, c.encoded.data(), &pos,
                                     static_cast<uint32_t>(c.encoded.size())),
              c.result);
    if (c.result == RESULT_DONE) {
      EXPECT_EQ(decoder.number, c.value);
      EXPECT_EQ(pos, c.encoded.size());
      // bit_pos must be 0 again after a finished integer, so that the next one can start without a
      // separate reset.
      EXPECT_EQ(decoder.bit_pos, 0u);
    }
  }
  // A partly read integer continues where it stopped.
  stream_decoder decoder{};
  bytes split = {0x81, 0x01};
  uint32_t pos = 0;
  // The last argument is the end position and not a count. The first call takes 0x81 and keeps the
  // value 1; the second starts at pos 1 and adds 1 << 7, which makes 129.
  EXPECT_EQ(read_multibyte_integer(&decoder, split.data(), &pos, 1), RESULT_MORE);
  EXPECT_EQ(read_multibyte_integer(&decoder, split.data(), &pos, 2), RESULT_DONE);
  EXPECT_EQ(decoder.number, 129u);
}

}  // namespace
