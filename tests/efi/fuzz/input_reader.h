// The fuzzers' reading of their input: little-endian values taken from the
// front, zeros once the input runs out, so that every input decodes.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct input_reader {
  const uint8_t* data;
  size_t size;

  // The next `bytes` bytes (at most 4) as a little-endian value.
  uint32_t next(uint32_t bytes) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < bytes && size != 0; ++i, ++data, --size) {
      value |= uint32_t{*data} << (8 * i);
    }
    return value;
  }
};
