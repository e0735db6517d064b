// Little-endian values of firmware and image records, read byte-wise: such
// records put them at any byte offset, and the stub is built without
// unaligned loads.
#pragma once

#include <stdint.h>

// Always inlined: the read is smaller than a call.
[[gnu::always_inline]] inline uint32_t read_le16(const void* at) {
  const uint8_t* bytes = static_cast<const uint8_t*>(at);
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8;
}

uint32_t read_le32(const void* at);
