// UTF-16 text as the firmware hands it over: little-endian units that may lie
// at any byte (load options follow device-path nodes of odd length), so every
// unit is read byte-wise. Always inlined: the read is smaller than a call.
#pragma once

#include <stdint.h>

#include "efi/byte_order.h"

[[gnu::always_inline]] inline uint32_t wide_unit_at(const void* text, uint32_t index) {
  return read_le16(static_cast<const uint8_t*>(text) + 2 * index);
}

inline bool is_high_surrogate(uint32_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
inline bool is_low_surrogate(uint32_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }
inline bool is_surrogate(uint32_t unit) { return unit >= 0xd800 && unit <= 0xdfff; }
