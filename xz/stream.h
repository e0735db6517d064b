// The .xz container decoder: stream header, blocks, index and footer of one
// stream, decoded in one call from a buffer holding the whole stream. Owns the
// stream_decoder record; the driver (xz.cpp) creates, runs and frees it.
#pragma once

#include <stdint.h>

#include "xz/arm_branch.h"
#include "xz/lzma2.h"
#include "xz/result.h"

constexpr uint32_t STAGE_STREAM_HEADER = 0;
constexpr uint32_t STAGE_BLOCK_START = 1;
constexpr uint32_t STAGE_BLOCK_HEADER = 2;
constexpr uint32_t STAGE_BLOCK_DATA = 3;
constexpr uint32_t STAGE_BLOCK_PADDING = 4;
constexpr uint32_t STAGE_BLOCK_CHECK = 5;
constexpr uint32_t STAGE_INDEX_RECORDS = 6;
constexpr uint32_t STAGE_INDEX_PADDING = 7;
constexpr uint32_t STAGE_INDEX_CHECK = 8;
constexpr uint32_t STAGE_STREAM_FOOTER = 9;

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

// The decoder with its converter and chunk layer records, or null when the
// heap cannot supply them (nothing is left allocated then).
stream_decoder* stream_decoder_create();
// Decodes one whole stream: RESULT_DONE, RESULT_BAD_MAGIC, RESULT_UNSUPPORTED,
// RESULT_CORRUPT or RESULT_STALLED. On failure the positions are put back.
uint32_t stream_decoder_run(stream_decoder* decoder, stream_io* io);

// The .xz multibyte integer at bytes[*pos] (bounded by size) into number.
uint32_t read_multibyte_integer(stream_decoder* decoder, const uint8_t* bytes, uint32_t* pos,
                                uint32_t size);
// True once staging holds staging_size bytes.
bool gather_header_bytes(stream_decoder* decoder, stream_io* io);
// Counts the index bytes since stretch_start into index_size and running_crc.
void index_account_bytes(stream_decoder* decoder, stream_io* io);
