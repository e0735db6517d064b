#include "efi/image_payload.h"

extern "C" {
// boot/image/payload.S: the size word, at no particular alignment.
extern const uint8_t unpacked_size_word[4];
}

uint32_t image_unpacked_size() {
  return uint32_t(unpacked_size_word[0]) | uint32_t(unpacked_size_word[1]) << 8 |
         uint32_t(unpacked_size_word[2]) << 16 | uint32_t(unpacked_size_word[3]) << 24;
}
