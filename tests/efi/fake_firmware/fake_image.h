// What the EFI stub reads of the boot image around it, for the host builds:
// the unpacked-size word of the compressed kernel image.
#pragma once

#include <stdint.h>

namespace fake_image {

void set_unpacked_size(uint32_t size);
void reset();

}  // namespace fake_image
