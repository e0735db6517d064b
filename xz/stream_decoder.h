// The container decoder's record: where in the stream it is and what it has
// counted, with the records of the block's filters that it owns. Read by the
// container (stream.cpp) and the block's filter chain (branch_filter.cpp).
#pragma once

#include <stdint.h>

#include "xz/lzma2.h"

struct arm_converter;

constexpr uint32_t CHECK_NONE = 0;
constexpr uint32_t CHECK_CRC32 = 1;
constexpr uint32_t STREAM_HEADER_SIZE = 12;
constexpr uint32_t BLOCK_HEADER_SIZE_MAX = (255 + 1) * 4;

// Summary of a list of (Unpadded Size, Uncompressed Size) pairs, hashed as its
// own 24 little-endian bytes: proves the index lists exactly the blocks.
struct list_digest {
  uint64_t unpadded_sum;
  uint64_t unpacked_sum;
  uint32_t crc;
  uint32_t zero;
};
static_assert(sizeof(list_digest) == 24, "list_digest layout");

struct stream_decoder {
  uint32_t stage;
  uint32_t bit_pos;  // CRC-32 byte shift, or multibyte-integer shift; 0 between uses
  uint64_t number;   // multibyte integer being read or just read
  uint32_t stretch_start;
  uint32_t block_out_start;
  uint32_t running_crc;
  uint32_t check_type;
  uint64_t header_packed_size;    // all ones when the header has none
  uint64_t header_unpacked_size;  // all ones when the header has none
  uint32_t header_size;
  uint64_t packed_count;
  uint64_t unpacked_count;
  uint64_t block_total;
  list_digest block_digest;
  uint32_t index_stage;  // 0 record count, 1 Unpadded Size, 2 Uncompressed Size next
  uint64_t index_size;   // indicator through padding, without the CRC-32
  uint64_t records_left;
  list_digest index_digest;
  uint32_t staging_pos;
  uint32_t staging_size;
  uint8_t staging[BLOCK_HEADER_SIZE_MAX];
  lzma2_state* chunk_layer;
  arm_converter* converter;
  uint8_t converter_active;
};

