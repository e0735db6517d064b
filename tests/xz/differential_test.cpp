// Streams made by the xz tool decode byte for byte to the original, or give
// the message for their unsupported settings. Every decode reads from a buffer
// that ends at the stream's last byte and writes into room that ends at the
// payload's last byte, both followed by inaccessible pages.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/xz/payloads.h"

namespace {

// Compresses generated payloads with the xz tool and feeds the streams to the decoder. Each table
// row becomes one parameterized test, which expects either the payload back or one exact message.
// A separate test takes a single small stream, cuts it at each length and flips bits in each byte.
// It first walks the chunk headers of the intact stream to find the few bytes whose damage must go
// unnoticed.
struct xz_case {
  const char* name;
  const char* payload;
  const char* options;
  const char* message;  // null: decodes to the payload
};

const char* const unsupported =
    "Input was encoded with settings that are not supported by this XZ decoder";
// The options that the image's build compresses the kernel with
// (mk/xz-options.mk, passed in by tests/xz/CMakeLists.txt).
const char* const image_options = XZ_IMAGE_OPTIONS;

// The names become test name suffixes, so they must be unique and use only letters, digits and
// underscores. LZMA2 limits lc + lp to 4, which the rows with lc=4,lp=0 and lc=0,lp=4 reach from
// both ends.
const xz_case cases[] = {
    {"preset_0", "mixed", "-0 --check=crc32", nullptr},
    {"preset_1", "mixed", "-1 --check=crc32", nullptr},
    {"preset_2", "mixed", "-2 --check=none", nullptr},
    {"preset_3", "mixed", "-3 --check=crc32", nullptr},
    {"preset_4", "mixed", "-4 --check=none", nullptr},
    {"preset_5", "mixed", "-5 --check=crc32", nullptr},
    {"preset_6", "mixed", "-6 --check=crc32", nullptr},
    {"preset_7", "mixed", "-7 --check=none", nullptr},
    {"preset_8", "mixed", "-8 --check=crc32", nullptr},
    {"preset_9", "mixed", "-9 --check=crc32", nullptr},
    {"preset_9e", "mixed", "-9e --check=crc32", nullptr},
    {"preset_0e", "text", "-0e --check=none", nullptr},
    {"image_options", "arm_code", image_options, nullptr},
    {"image_options_mixed", "mixed", image_options, nullptr},
    {"arm_preset_6", "arm_code", "--check=none --arm --lzma2=preset=6", nullptr},
    {"arm_blocks", "arm_code", "--check=crc32 --block-size=70000 --arm --lzma2=preset=6", nullptr},
    {"arm_threads", "arm_code", "-T4 --check=crc32 --block-size=200000 --arm --lzma2=preset=1",
     nullptr},
    {"dict_4k", "text", "--check=crc32 --lzma2=preset=6,dict=4KiB", nullptr},
    {"dict_4k_code", "arm_code", "--check=crc32 --lzma2=preset=9,dict=4KiB", nullptr},
    {"dict_32m", "mixed", "--check=crc32 --lzma2=preset=9,dict=32MiB", nullptr},
    {"lc4_lp0_pb0", "text", "--check=crc32 --lzma2=preset=6,lc=4,lp=0,pb=0", nullptr},
    {"lc0_lp4_pb4", "arm_code", "--check=crc32 --lzma2=preset=6,lc=0,lp=4,pb=4", nullptr},
    {"lc0_lp0_pb0", "mixed", "--check=none --lzma2=preset=6,lc=0,lp=0,pb=0", nullptr},
    {"lc1_lp3_pb4", "mixed", "--check=crc32 --lzma2=preset=3,lc=1,lp=3,pb=4", nullptr},
    {"lc2_lp2_pb1_nice273", "text", "--check=crc32 --lzma2=lc=2,lp=2,pb=1,nice=273,mf=bt4", nullptr},
    {"blocks_single_thread", "mixed", "-T1 --check=crc32 --block-size=65536 -6", nullptr},
    {"blocks_threads_sizes_in_headers", "mixed", "-T4 --check=crc32 --block-size=100000 -3",
     nullptr},
    {"blocks_threads_no_check", "text", "-T3 --check=none --block-size=30000 -6", nullptr},
    {"empty_crc32", "empty", "--check=crc32", nullptr},
    {"empty_none", "empty", "--check=none", nullptr},
    {"one_byte", "small", "--check=crc32", nullptr},
    {"incompressible", "random", "--check=crc32 -6", nullptr},
    {"incompressible_arm", "random", "--check=crc32 --arm --lzma2=preset=6", nullptr},
    {"zeros", "zeros", "--check=crc32 -6", nullptr},
    {"zeros_blocks", "zeros", "-T2 --check=crc32 --block-size=3000000 -1", nullptr},
    {"check_crc64", "text", "--check=crc64", unsupported},
    {"check_sha256", "text", "--check=sha256", unsupported},
    {"filter_x86", "arm_code", "--check=crc32 --x86 --lzma2=preset=1", unsupported},
    {"filter_delta", "text", "--check=crc32 --delta=dist=4 --lzma2=preset=1", unsupported},
    {"filter_armthumb", "arm_code", "--check=crc32 --armthumb --lzma2=preset=1", unsupported},
    {"arm_start_offset", "arm_code", "--check=crc32 --arm=start=16 --lzma2=preset=1", unsupported},
    {"two_arm_filters", "arm_code", "--check=crc32 --arm --arm --lzma2=preset=1", unsupported},
    {"lzma_alone_format", "text", "--format=lzma", "Input is not in the XZ format (wrong magic bytes)"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// xz_case; a failing case is then shown by its options.
void PrintTo(const xz_case& c, std::ostream* os) { *os << "xz " << c.options; }

class XzTool : public ::testing::TestWithParam<xz_case> {};

TEST_P(XzTool, DecodesLikeTheOriginal) {
  const xz_case& c = GetParam();
  bytes payload = make_payload(c.payload);
  bytes stream;
  // Stops here if the tool fails, since without a stream the checks below would say nothing about
  // the decoder.
  ASSERT_TRUE(xz_compress(payload, c.options, c.name, &stream)) << "xz " << c.options;
  decode_outcome out = decode(stream, payload.size());
  if (c.message == nullptr) {
    ASSERT_EQ(out.status, 0) << out.message;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both buffers.
    EXPECT_TRUE(out.output == payload) << "output differs";
  } else {
    EXPECT_EQ(out.status, -1);
    EXPECT_EQ(out.message, c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, XzTool, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every cut and every damaged byte of a small multi-chunk stream is refused
// with the corrupt-data message (or the wrong-magic one inside the magic).
TEST(XzToolDamage, TruncatedAndDamagedStreams) {
  bytes payload = make_payload("mixed");
  payload.resize(6000);
  bytes head = make_payload("random");
  std::copy(head.begin(), head.begin() + 1500, payload.begin() + 2000);
  bytes stream;
  // The CRC32 is needed here: a damaged chunk can still decode to the right length with wrong
  // bytes, and only the check over the output then reveals it.
  ASSERT_TRUE(xz_compress(payload, "--check=crc32 -6", "damage", &stream));
  // The intact stream must decode first, so that the failures below can be put down to the damage.
  ASSERT_EQ(decode(stream, payload.size()).status, 0);
  const std::string corrupt = "XZ-compressed data is corrupt";
  // Stops one byte short of the full size. Even cuts inside the magic count as corrupt, because
  // the bytes that remain are not wrong.
  for (size_t size = 0; size < stream.size(); ++size) {
    decode_outcome out = decode(bytes(stream.begin(), stream.begin() + size), payload.size());
    ASSERT_EQ(out.message, corrupt) << "cut at " << size;
  }
  // The first range-coder start byte of an LZMA chunk is shifted out unread:
  // damage there changes nothing.
  std::vector<size_t> ignored;
  // The stream header takes 12 bytes, and the block header's first byte stores its size as size /
  // 4 - 1. A value of 2 means 12 bytes, so the chunks start at 24. A zero control byte ends them.
  for (size_t at = 12 + (stream[12] + 1) * 4; stream[at] != 0;) {
    uint32_t control = stream[at];
    // An uncompressed chunk has a three-byte header and no range coder. Its size is stored minus
    // one: 0x05 0xDB is 1499, so 1500 data bytes follow and the step is 1503.
    if (control < 0x80) {
      at += 3 + ((stream[at + 1] << 8) | stream[at + 2]) + 1;
      continue;
    }
    // From 0xC0 up, a properties byte follows the five header bytes and moves the start byte from
    // offset 5 to 6.
    size_t properties = control >= 0xC0 ? 1 : 0;
    ignored.push_back(at + 5 + properties);
    // Bytes 3 and 4 hold the packed size minus one, start byte included. With properties and 0x01
    // 0x2B (299), the step is 6 + 299 + 1 = 306.
    at += 5 + properties + ((stream[at + 3] << 8) | stream[at + 4]) + 1;
  }
  for (size_t at = 0; at < stream.size(); ++at) {
    // Lowest bit, highest bit and all bits; no mask is zero, so the byte really changes.
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      bytes damaged = stream;
      damaged[at] ^= flip;
      decode_outcome out = decode(damaged, payload.size());
      if (std::find(ignored.begin(), ignored.end(), at) != ignored.end()) {
        ASSERT_EQ(out.status, 0) << "start byte at " << at;
        ASSERT_TRUE(out.output == payload);
        continue;
      }
      ASSERT_EQ(out.status, -1) << "damage at " << at;
      // The magic is the first six bytes. The stream flags behind it are covered by the header's
      // own CRC32, so damage there must be reported as corrupt, not as an unsupported check type.
      ASSERT_EQ(out.message, at < 6 ? "Input is not in the XZ format (wrong magic bytes)" : corrupt)
          << "damage at " << at;
    }
  }
}

}  // namespace
