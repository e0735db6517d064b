// Result codes of the decoder's layers and the buffer descriptor that every
// layer reads from and writes to. Only the driver (xz.cpp) turns results into
// text.
#pragma once

#include <stdint.h>

constexpr uint32_t RESULT_MORE = 0;               // needs more input or output room
constexpr uint32_t RESULT_DONE = 1;               // end reached, every check passed
constexpr uint32_t RESULT_CHECK_UNSUPPORTED = 2;  // reserved number, never returned
constexpr uint32_t RESULT_NO_MEMORY = 3;          // the heap could not supply a record
constexpr uint32_t RESULT_OVER_LIMIT = 4;         // reserved number, never returned
constexpr uint32_t RESULT_BAD_MAGIC = 5;          // not an .xz stream header
constexpr uint32_t RESULT_UNSUPPORTED = 6;        // settings this decoder does not handle
constexpr uint32_t RESULT_CORRUPT = 7;            // a check failed or the input ended early
constexpr uint32_t RESULT_STALLED = 8;            // output room ran out while input was left

// Owned by the decoder's caller. Every layer advances the positions by what it
// consumed and produced and never moves them past input_size / output_limit.
struct stream_io {
  const uint8_t* input;
  uint32_t input_pos;
  uint32_t input_size;
  uint8_t* output;
  uint32_t output_pos;
  uint32_t output_limit;
};

#if defined(__arm__)
static_assert(sizeof(stream_io) == 24, "stream_io layout");
#endif
