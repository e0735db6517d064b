#include "efi/uefi/system_table.h"

// Set by the image's EFI entry before anything else runs.
EFI_SYSTEM_TABLE* firmware_system_table EFI_STUB_DATA = nullptr;
