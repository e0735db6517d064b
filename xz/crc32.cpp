#include "xz/crc32.h"

uint32_t crc32_table[256];

void crc32_build_table() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0);
    crc32_table[i] = c;
  }
}

uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, uint32_t length) {
  uint32_t c = ~crc;
  for (uint32_t i = 0; i < length; ++i) c = crc32_table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}
