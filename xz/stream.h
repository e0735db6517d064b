// The .xz container decoder: stream header, blocks, index and footer of one
// stream, decoded in one call from a buffer holding the whole stream. Owns the
// stream_decoder record (stream_decoder.h); the driver (xz.cpp) creates, runs
// and frees it.
#pragma once

#include <stdint.h>

#include "xz/result.h"
#include "xz/stream_decoder.h"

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
