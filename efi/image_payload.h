// What the EFI stub reads of the image's own compressed kernel image.
#pragma once

#include <stdint.h>

// The kernel's unpacked size: the little-endian word behind the .xz stream.
uint32_t image_unpacked_size();
