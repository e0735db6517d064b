#include "efi/image_payload.h"

#include "efi/byte_order.h"

extern "C" {
// boot/image/payload.S: the size word, at no particular alignment.
extern const uint8_t unpacked_size_word[4];
}

uint32_t image_unpacked_size() { return read_le32(unpacked_size_word); }
