// Page-granular buffers of the EFI stub and the first-fit search over the
// firmware's memory map. Every address is a 32-bit value handed to the
// firmware with a high word of 0; all pages are EfiLoaderData.
#pragma once

#include <stdint.h>

#include "efi/uefi/types.h"

// Whole pages for size bytes, ending at or below highest_address (the last
// byte that the range may reach). address is written only on success.
// EFI_OUT_OF_RESOURCES, without asking the firmware, when size rounds up past
// 4 GiB or no whole page ends at or below highest_address.
EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* address, uint32_t highest_address);
// Frees the pages of a range that allocate_pages_below (or the kernel
// placement) handed out; size 0 makes no firmware call.
EFI_STATUS free_pages_range(uint32_t size, uint32_t address);
// The first conventional, not hot-pluggable range in the firmware's map order
// that holds size bytes at an alignment (a power of two, at least a page) at
// or above minimum_address, wholly below 4 GiB (ranges at or above 4 GiB, and
// allocations that would cross it, are skipped). address is written only on
// success; EFI_NOT_FOUND when no range fits.
EFI_STATUS allocate_first_fit_above(uint32_t size, uint32_t alignment, uint32_t* address,
                                    uint32_t minimum_address);
