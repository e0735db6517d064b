// What the EFI stub reads of the boot image around it, for the host builds:
// the unpacked-size word of the compressed kernel image and the stack-guard
// hook of the start code (boot/stack_guard.S), which here only counts calls.
#pragma once

#include <stdint.h>

namespace fake_image {

void set_unpacked_size(uint32_t size);
int stack_guard_pointings();
void reset();

}  // namespace fake_image
