// Files named by an option of the load options ("dtb=", "initrd="), read in
// order into one run of pages below a highest address.
#pragma once

#include <stdint.h>

#include "efi/efi_types.h"

struct EFI_LOADED_IMAGE_PROTOCOL;

// option_name: UTF-16 without terminator, name_size its size in bytes.
// EFI_SUCCESS with the buffer (owned by the caller) and the total;
// EFI_NOT_READY with 0 and 0 when nothing was named or every file was empty;
// otherwise a failure, the outputs untouched and the buffer released.
EFI_STATUS load_files_named_by_option(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                      const CHAR16* option_name, int32_t name_size,
                                      uint32_t highest_address, uint32_t* address,
                                      uint32_t* size);
