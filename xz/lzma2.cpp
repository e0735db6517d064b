#include "xz/lzma2.h"

#include <string.h>

namespace {

constexpr uint32_t PROPERTIES_MAX = (4 * 5 + 4) * 9 + 8;  // pb 4, lp 4, lc 8
constexpr uint32_t LITERAL_BITS_MAX = 4;                  // lc + lp in LZMA2

// Internal: the step is complete and the layer goes on with the next one.
constexpr uint32_t STEP_CONTINUE = 0xFFFFFFFF;

inline uint32_t min3(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t m = a < b ? a : b;
  return m < c ? m : c;
}

// The window starts at the output's current write point: no match can reach
// anything written before it.
void window_reset(lzma2_state* state, stream_io* io) {
  state->need_properties = true;
  state->need_window_reset = false;
  lzma_window& window = state->window;
  window.base = io->output + io->output_pos;
  window.end = io->output_limit - io->output_pos;
  window.flushed = window.pos = window.filled = window.limit = 0;
}

// Runs the symbol loop from the staging buffer or straight from the input,
// whichever keeps 21 readable bytes behind every symbol start.
uint32_t lzma_chunk_decode(lzma2_state* state, stream_io* io) {
  range_decoder& decoder = state->decoder;

  if (state->staged_size > 0 || state->packed_left == 0) {
    uint32_t staged_size = state->staged_size;
    uint32_t avail = io->input_size - io->input_pos;
    uint32_t t = min3(LZMA2_STAGE_DATA_MAX - staged_size, avail, state->packed_left - staged_size);
    memcpy(state->staged + staged_size, io->input + io->input_pos, t);
    uint32_t total = staged_size + t;
    if (total == state->packed_left) {
      // The chunk's last packed bytes: a read into the zero tail shows a
      // symbol reaching beyond the chunk.
      memset(state->staged + total, 0, LZMA2_STAGED_SIZE - total);
      decoder.source_limit = total;
    } else if (total < LZMA2_SYMBOL_READ_MAX) {
      state->staged_size = total;
      io->input_pos += t;
      return RESULT_MORE;
    } else {
      decoder.source_limit = total - LZMA2_SYMBOL_READ_MAX;
    }
    decoder.source = state->staged;
    decoder.source_pos = 0;
    if (!lzma_decode_symbols(state)) return RESULT_CORRUPT;
    uint32_t used = decoder.source_pos;
    if (used > total) return RESULT_CORRUPT;
    state->packed_left -= used;
    if (used < staged_size) {
      state->staged_size = staged_size - used;
      memmove(state->staged, state->staged + used, state->staged_size);
      return RESULT_MORE;
    }
    io->input_pos += used - staged_size;
    state->staged_size = 0;
  }

  uint32_t avail = io->input_size - io->input_pos;
  if (avail >= LZMA2_SYMBOL_READ_MAX) {
    decoder.source = io->input;
    decoder.source_pos = io->input_pos;
    decoder.source_limit = avail >= state->packed_left + LZMA2_SYMBOL_READ_MAX
                               ? io->input_pos + state->packed_left
                               : io->input_size - LZMA2_SYMBOL_READ_MAX;
    if (!lzma_decode_symbols(state)) return RESULT_CORRUPT;
    uint32_t used = decoder.source_pos - io->input_pos;
    if (used > state->packed_left) return RESULT_CORRUPT;
    state->packed_left -= used;
    io->input_pos = decoder.source_pos;
  }

  avail = io->input_size - io->input_pos;
  if (avail < LZMA2_SYMBOL_READ_MAX) {
    uint32_t n = avail < state->packed_left ? avail : state->packed_left;
    memcpy(state->staged, io->input + io->input_pos, n);
    state->staged_size = n;
    io->input_pos += n;
  }
  return RESULT_MORE;
}

// Passes of the LZMA decoder until the chunk's unpacked bytes are produced.
uint32_t lzma_chunk_run(lzma2_state* state, stream_io* io) {
  lzma_window& window = state->window;
  for (;;) {
    uint32_t room = io->output_limit - io->output_pos;
    uint32_t n = room < state->unpacked_left ? room : state->unpacked_left;
    window.limit = n < window.end - window.pos ? window.pos + n : window.end;

    if (lzma_chunk_decode(state, io) == RESULT_CORRUPT) return RESULT_CORRUPT;

    // The bytes are already in place: the window is the output.
    uint32_t produced = window.pos - window.flushed;
    io->output_pos += produced;
    state->unpacked_left -= produced;
    window.flushed = window.pos;

    if (state->unpacked_left == 0) {
      if (state->packed_left != 0 || state->model.pending_len != 0 || state->decoder.code != 0)
        return RESULT_CORRUPT;
      range_decoder_reset(&state->decoder);
      state->step = STEP_CONTROL;
      return STEP_CONTINUE;
    }
    // A full window also ends the call: it is fixed at the window reset, so
    // room that the caller adds later cannot be used.
    if (io->output_pos == io->output_limit || window.pos == window.end) return RESULT_MORE;
    if (io->input_pos == io->input_size && state->staged_size < state->packed_left)
      return RESULT_MORE;
  }
}

// Copies what the room and the input allow of a stored chunk into the window.
uint32_t stored_chunk_copy(lzma2_state* state, stream_io* io) {
  lzma_window& window = state->window;
  while (state->packed_left != 0) {
    if (io->output_pos >= io->output_limit || window.pos == window.end) return RESULT_MORE;
    uint32_t avail = io->input_size - io->input_pos;
    uint32_t n = min3(window.end - window.pos, io->output_limit - io->output_pos, state->packed_left);
    if (avail < n) n = avail;
    state->packed_left -= n;
    // memmove: input and output may overlap.
    memmove(window.base + window.pos, io->input + io->input_pos, n);
    window.pos += n;
    if (window.filled < window.pos) window.filled = window.pos;
    window.flushed = window.pos;
    io->output_pos += n;
    io->input_pos += n;
    if (state->packed_left != 0 && io->input_pos == io->input_size) return RESULT_MORE;
  }
  state->step = STEP_CONTROL;
  return STEP_CONTINUE;
}

// Reads a control byte: the chunk's kind and the resets it asks for.
uint32_t control_byte(lzma2_state* state, stream_io* io, uint32_t c) {
  if (c == 0x01 || c >= 0xE0) {
    window_reset(state, io);
  } else if (state->need_window_reset) {
    return RESULT_CORRUPT;
  }
  if (c >= 0x80) {
    state->unpacked_left = (c & 0x1F) << 16;
    state->step = STEP_UNPACKED_HIGH;
    if (c >= 0xC0) {
      state->need_properties = false;
      state->step_after_sizes = STEP_PROPERTIES;
    } else if (state->need_properties) {
      return RESULT_CORRUPT;
    } else {
      state->step_after_sizes = STEP_RC_START;
      if (c >= 0xA0) lzma_reset_state(state);
    }
    return STEP_CONTINUE;
  }
  if (c != 0x01 && c != 0x02) return RESULT_CORRUPT;
  state->step = STEP_PACKED_HIGH;
  state->step_after_sizes = STEP_STORED;
  return STEP_CONTINUE;
}

// pb, lp and lc from (pb * 5 + lp) * 9 + lc, by subtraction: no division.
uint32_t properties_byte(lzma2_state* state, uint32_t b) {
  if (b > PROPERTIES_MAX) return RESULT_CORRUPT;
  uint32_t pb = 0, lp = 0;
  while (b >= 45) {
    b -= 45;
    ++pb;
  }
  while (b >= 9) {
    b -= 9;
    ++lp;
  }
  if (b + lp > LITERAL_BITS_MAX) return RESULT_CORRUPT;
  lzma_model& model = state->model;
  model.pb_mask = (1u << pb) - 1;
  model.lp_mask = (1u << lp) - 1;
  model.lc = b;
  lzma_reset_state(state);
  state->step = STEP_RC_START;
  return STEP_CONTINUE;
}

// The five start bytes of an LZMA chunk; they count in its packed size.
uint32_t range_coder_start(lzma2_state* state, stream_io* io) {
  if (state->packed_left < 5) return RESULT_CORRUPT;
  range_decoder& decoder = state->decoder;
  while (decoder.start_bytes_left > 0) {
    if (io->input_pos == io->input_size) return RESULT_MORE;
    decoder.code = (decoder.code << 8) + io->input[io->input_pos++];
    decoder.start_bytes_left -= 1;
  }
  state->packed_left -= 5;
  state->step = STEP_LZMA;
  return STEP_CONTINUE;
}

}  // namespace

void lzma2_reset_for_block(lzma2_state* state, uint32_t dict_size) {
  state->window.dict_size = dict_size;
  state->step = STEP_CONTROL;
  state->need_window_reset = true;
  state->staged_size = 0;
}

uint32_t lzma2_decode_chunks(lzma2_state* state, stream_io* io) {
  while (io->input_pos < io->input_size || state->step == STEP_LZMA) {
    uint32_t result = STEP_CONTINUE;
    switch (state->step) {
      case STEP_CONTROL: {
        uint32_t c = io->input[io->input_pos++];
        if (c == 0x00) return RESULT_DONE;
        result = control_byte(state, io, c);
        break;
      }
      case STEP_UNPACKED_HIGH:
        state->unpacked_left += static_cast<uint32_t>(io->input[io->input_pos++]) << 8;
        state->step = STEP_UNPACKED_LOW;
        break;
      case STEP_UNPACKED_LOW:
        state->unpacked_left += static_cast<uint32_t>(io->input[io->input_pos++]) + 1;
        state->step = STEP_PACKED_HIGH;
        break;
      case STEP_PACKED_HIGH:
        state->packed_left = static_cast<uint32_t>(io->input[io->input_pos++]) << 8;
        state->step = STEP_PACKED_LOW;
        break;
      case STEP_PACKED_LOW:
        state->packed_left += static_cast<uint32_t>(io->input[io->input_pos++]) + 1;
        state->step = state->step_after_sizes;
        break;
      case STEP_PROPERTIES:
        result = properties_byte(state, io->input[io->input_pos++]);
        if (result == STEP_CONTINUE && state->packed_left < 5) result = RESULT_CORRUPT;
        break;
      case STEP_RC_START:
        result = range_coder_start(state, io);
        if (result == STEP_CONTINUE) result = lzma_chunk_run(state, io);
        break;
      case STEP_LZMA:
        result = lzma_chunk_run(state, io);
        break;
      case STEP_STORED:
        result = stored_chunk_copy(state, io);
        break;
      default:
        return RESULT_CORRUPT;
    }
    if (result != STEP_CONTINUE) return result;
  }
  return RESULT_MORE;
}
