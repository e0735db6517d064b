// CRC-32 (the IEEE polynomial, reflected, as xz and zlib compute it) of the
// test kernel's own bytes; pack_kernel.py computes the same at build time.
#pragma once

#include <stdint.h>

uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, uint32_t length);

// Link-time layout of the kernel (tests/kernel/kernel.ld). The digest covers
// the bytes below kernel_digest and those from kernel_linked_end (the padding)
// up to the total size; the words in between are patched in or written at
// run time.
extern "C" {
extern const uint8_t kernel_start[];
extern const uint32_t kernel_digest;
extern const uint32_t kernel_total_size;
extern const uint8_t kernel_linked_end[];
}

bool kernel_digest_matches(uint32_t* computed);
