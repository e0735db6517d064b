// The LZMA2 chunk layer: control bytes, chunk sizes, resets, stored chunks and
// the input staging that lets the LZMA decoder read without bound checks.
// Owns lzma2_state; the container decoder allocates it from the heap.
#pragma once

#include <stdint.h>

#include "xz/lzma.h"
#include "xz/result.h"

constexpr uint32_t STEP_CONTROL = 0;
constexpr uint32_t STEP_UNPACKED_HIGH = 1;
constexpr uint32_t STEP_UNPACKED_LOW = 2;
constexpr uint32_t STEP_PACKED_HIGH = 3;
constexpr uint32_t STEP_PACKED_LOW = 4;
constexpr uint32_t STEP_PROPERTIES = 5;
constexpr uint32_t STEP_RC_START = 6;
constexpr uint32_t STEP_LZMA = 7;
constexpr uint32_t STEP_STORED = 8;

// A symbol together with the closing normalisation reads at most this many
// bytes; a symbol may start only where that many readable bytes follow.
constexpr uint32_t LZMA2_SYMBOL_READ_MAX = 21;
constexpr uint32_t LZMA2_STAGE_DATA_MAX = 2 * LZMA2_SYMBOL_READ_MAX;
constexpr uint32_t LZMA2_STAGED_SIZE = LZMA2_STAGE_DATA_MAX + LZMA2_SYMBOL_READ_MAX;

struct lzma2_state {
  range_decoder decoder;
  lzma_window window;
  uint32_t step;
  uint32_t step_after_sizes;  // STEP_PROPERTIES, STEP_RC_START or STEP_STORED
  uint32_t unpacked_left;     // bytes of the LZMA chunk still to produce
  uint32_t packed_left;       // bytes of the chunk still to consume or copy
  bool need_window_reset;     // set at every block reset
  bool need_properties;       // set by every window reset
  lzma_model model;
  uint32_t staged_size;
  uint8_t staged[LZMA2_STAGED_SIZE];  // packed bytes, then a zero tail
};

// Decodes chunks from io->input into io->output up to the closing 0x00
// (RESULT_DONE), until input or output room runs out (RESULT_MORE), or until
// invalid data (RESULT_CORRUPT).
uint32_t lzma2_decode_chunks(lzma2_state* state, stream_io* io);
// Starts a block: its first chunk must reset the window.
void lzma2_reset_for_block(lzma2_state* state, uint32_t dict_size);
