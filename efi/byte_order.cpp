/*
 * Joins two little-endian 16-bit reads, low half first, into a 32-bit value.
 */
#include "efi/byte_order.h"

uint32_t read_le32(const void* at) {
  const uint8_t* bytes = static_cast<const uint8_t*>(at);
  return read_le16(bytes) | read_le16(bytes + 2) << 16;
}
