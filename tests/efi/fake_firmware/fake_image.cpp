#include "fake_firmware/fake_image.h"

extern "C" {
// Little-endian, as payload.S writes it behind the stream; 512 KiB by default.
uint8_t unpacked_size_word[4] = {0x00, 0x00, 0x08, 0x00};
}

namespace fake_image {

void set_unpacked_size(uint32_t size) {
  for (int index = 0; index < 4; ++index) {
    unpacked_size_word[index] = static_cast<uint8_t>(size >> (8 * index));
  }
}

void reset() {
  set_unpacked_size(0x80000);
}

}  // namespace fake_image
