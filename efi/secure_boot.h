// UEFI Secure Boot as the firmware's variables describe it.
#pragma once

#include <stdint.h>

#include "efi/uefi/types.h"

enum secure_boot_state : uint32_t {
  SECURE_BOOT_UNKNOWN = 1,
  SECURE_BOOT_DISABLED = 2,
  SECURE_BOOT_ENABLED = 3,
};

// mok_vendor_guid: 605dab50-e046-4300-abb6-3dd810dd8b23.
constexpr EFI_GUID mok_vendor_guid = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

secure_boot_state query_secure_boot_state();
