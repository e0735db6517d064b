// Where the kernel is unpacked on the UEFI road: a 32 MiB region kept from a
// first-fit allocation of 34 MiB, starting 0x3000 above a 2 MiB-aligned base;
// the kernel address is that base + 0x8000.
#pragma once

#include <stdint.h>

#include "efi/uefi/types.h"

constexpr uint32_t KERNEL_ALLOCATION_SIZE = 0x2200000;
constexpr uint32_t KERNEL_ALLOCATION_ALIGNMENT = 0x1000;
constexpr uint32_t KERNEL_BASE_ALIGNMENT = 0x200000;
constexpr uint32_t KERNEL_SLACK_LIMIT = 0x3000;
constexpr uint32_t KERNEL_REGION_OFFSET = 0x3000;
constexpr uint32_t KERNEL_REGION_SIZE = 0x2000000;
constexpr uint32_t KERNEL_OFFSET = 0x8000;

// The three outputs are written only on success.
EFI_STATUS reserve_kernel_region(uint32_t* kernel_address, uint32_t* reserve_address,
                                 uint32_t* reserve_size);
