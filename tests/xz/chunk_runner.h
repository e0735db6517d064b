// Runs the LZMA2 chunk layer alone over a byte string, as the container
// decoder does for one block.
#pragma once

#include <memory>

#include "tests/xz/test_support.h"
#include "xz/lzma2.h"

struct chunk_runner {
  std::unique_ptr<lzma2_state> state{new lzma2_state};
  guarded_buffer input;
  guarded_buffer output;
  stream_io io;

  chunk_runner(const bytes& data, size_t output_room, uint32_t dict_size = 1u << 20)
      : input(data), output(output_room) {
    io = {input.data(), 0, static_cast<uint32_t>(input.size()), output.data(), 0,
          static_cast<uint32_t>(output_room)};
    lzma2_reset_for_block(state.get(), dict_size);
  }
  uint32_t run() { return lzma2_decode_chunks(state.get(), &io); }
  bytes produced() const {
    bytes all = output.contents();
    all.resize(io.output_pos);
    return all;
  }
};

// One LZMA2 block of a single LZMA chunk holding what the encoder wrote.
inline bytes single_chunk_block(lzma_test_encoder& encoder) {
  uint32_t unpacked = static_cast<uint32_t>(encoder.unpacked().size());
  bytes data = lzma_chunk(0xE0, unpacked, encoder.finish(), encoder.properties());
  data.push_back(0x00);
  return data;
}
