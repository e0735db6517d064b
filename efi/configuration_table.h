// The lookup of a firmware configuration table, which several steps share.
#pragma once

#include "efi/uefi/types.h"

// The VendorTable of the first configuration table with this GUID, or NULL.
void* lookup_configuration_table(EFI_GUID guid);
