// How the fuzzers read their inputs, shared with the replay of their corpora
// (corpus_replay.cpp), so that a replayed input means what it meant to the
// fuzzer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tools/xz_file.h"

// The room for an .xz input: the size its index records, as the image passes
// the recorded size; 64 KiB when there is none or it is above 4 MiB, so that
// every run stays short.
inline uint32_t fuzz_output_room(const uint8_t* data, size_t size) {
  uint64_t room = 0;
  if (!xz_find_unpacked_size(data, size, &room) || room > (4u << 20)) room = 64 << 10;
  return static_cast<uint32_t>(room);
}

// An input of the LZMA2 chunk harness: byte 0 chooses the dictionary size,
// bytes 1-2 the output room, the rest is LZMA2 data.
struct chunk_fuzz_input {
  uint32_t dict_size;
  uint32_t room;
  const uint8_t* data;
  uint32_t size;
};

inline bool read_chunk_fuzz_input(const uint8_t* data, size_t size, chunk_fuzz_input* input) {
  if (size < 3) return false;
  uint32_t dict_byte = data[0] % 40;
  input->dict_size = (2 + (dict_byte & 1)) << (dict_byte / 2 + 11);
  input->room = ((static_cast<uint32_t>(data[1]) << 8) | data[2]) * 16;
  input->data = data + 3;
  input->size = static_cast<uint32_t>(size - 3);
  return true;
}
