// The LZMA decoder: range decoder, probability model and the window, which is
// the caller's output buffer itself. These three sub-records belong to
// lzma2_state (lzma2.h); the operations here touch nothing else of it. The
// symbol loop reads its source without bound checks: the chunk layer
// guarantees 21 readable bytes from every position up to source_limit.
#pragma once

#include <stdint.h>

struct range_decoder {
  uint32_t range;             // 0xFFFFFFFF after a reset
  uint32_t code;              // compared unsigned; 0 after a reset
  uint32_t start_bytes_left;  // start bytes of the chunk still to read
  const uint8_t* source;      // the caller's input or the staging buffer
  uint32_t source_pos;        // next byte of source
  uint32_t source_limit;      // last index at which a symbol may start
};

struct lzma_window {
  uint8_t* base;       // window position 0 in the output buffer
  uint32_t flushed;    // position up to which bytes were reported as output
  uint32_t pos;        // where the next byte is written
  uint32_t filled;     // bytes holding data; equals pos, the window never wraps
  uint32_t limit;      // where the current run stops writing
  uint32_t end;        // output room left at the last window reset
  uint32_t dict_size;  // a match distance must be below it
};

constexpr uint32_t LZMA_STATES = 12;
constexpr uint32_t LZMA_POSITION_STATES = 16;
constexpr uint32_t LZMA_LITERAL_STATES = 7;  // states below this follow a literal
constexpr uint32_t LZMA_MATCH_LENGTH_MIN = 2;

// Probabilities of a 0 bit in units of 1/2048; trees are indexed from 1.
struct length_coder {
  uint16_t choice;
  uint16_t choice2;
  uint16_t low[LZMA_POSITION_STATES][8];
  uint16_t mid[LZMA_POSITION_STATES][8];
  uint16_t high[256];
};
static_assert(sizeof(length_coder) == 514 * 2, "length_coder layout");

struct lzma_probabilities {
  uint16_t match_probs[LZMA_STATES][LZMA_POSITION_STATES];
  uint16_t rep_probs[LZMA_STATES];
  uint16_t rep0_probs[LZMA_STATES];
  uint16_t rep1_probs[LZMA_STATES];
  uint16_t rep2_probs[LZMA_STATES];
  uint16_t rep0_long_probs[LZMA_STATES][LZMA_POSITION_STATES];
  uint16_t distance_slot_probs[4][64];
  uint16_t distance_special_probs[114];
  uint16_t distance_align_probs[16];
  length_coder match_len_coder;
  length_coder rep_len_coder;
  uint16_t literal_probs[16][768];
};
constexpr uint32_t LZMA_PROBABILITY_COUNT = 14134;
static_assert(sizeof(lzma_probabilities) == LZMA_PROBABILITY_COUNT * 2, "probability array layout");

struct lzma_model {
  uint32_t rep0;  // most recent match distance, zero-based
  uint32_t rep1;
  uint32_t rep2;
  uint32_t rep3;
  uint32_t state;        // 0..11
  uint32_t pending_len;  // bytes of the current match still to copy
  uint32_t lc;
  uint32_t lp_mask;
  uint32_t pb_mask;
  lzma_probabilities probabilities;
};

struct lzma2_state;

// One run of the symbol loop up to window.limit or past decoder.source_limit.
// False when a decoded distance fails the distance test (corrupt data).
bool lzma_decode_symbols(lzma2_state* state);
// Model back to its start: state, repeat distances, pending match, every
// probability at 1024, and the range decoder.
void lzma_reset_state(lzma2_state* state);
void range_decoder_reset(range_decoder* decoder);
