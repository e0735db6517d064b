// The EFI stub's way back into the boot core, after ExitBootServices.
#pragma once

#include <stdint.h>

extern "C" {
// Unpacks and starts the kernel at kernel_address (a 2 MiB boundary +
// 0x8000) with the finished device tree of tree_size bytes. Never returns.
[[noreturn]] void resume_from_efi_stub(uint32_t kernel_address, const void* tree,
                                       uint32_t tree_size);
}
