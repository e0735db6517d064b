// A random seed for the kernel from the firmware's generator, its variable
// and an earlier table, published as a configuration table. Failures only
// warn.
#pragma once

#include <stdint.h>

#include "efi/uefi/types.h"

// seed_record_guid: 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b. The configuration
// table's GUID and the vendor GUID of the "RandomSeed" variable.
constexpr EFI_GUID seed_record_guid = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

// The seed shared with the kernel (and an earlier boot stage's seed table),
// in EfiACPIReclaimMemory pool; the block may be longer than 4 + size bytes.
struct seed_record {
  uint32_t size;  // seed bytes that follow
  uint8_t bytes[];
};
static_assert(sizeof(seed_record) == 4, "seed_record layout");

// Bytes asked of the generator, and the largest earlier seed taken over.
constexpr uint32_t SEED_GENERATOR_SIZE = 32;
constexpr uint32_t SEED_EARLIER_LIMIT = 512;

void gather_random_seed();
