// Files named by an option of the load options ("dtb=", "initrd="), read in
// order into one run of pages below a highest address.
#pragma once

#include <stdint.h>

#include "efi/uefi/types.h"

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL;
struct EFI_LOADED_IMAGE_PROTOCOL;

// The firmware's device-path-from-text protocol once a lookup found it; it
// serves every later load, for any option.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* text_to_path_protocol;

// option_name: UTF-16 without terminator, name_size its size in bytes.
// EFI_SUCCESS with the buffer (owned by the caller) and the total;
// EFI_NOT_READY with 0 and 0 when nothing was named or every file was empty;
// otherwise a failure, the outputs untouched and the buffer released.
// EFI_INVALID_PARAMETER for a null output or a name shorter than one unit.
EFI_STATUS load_files_named_by_option(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                      const CHAR16* option_name, int32_t name_size,
                                      uint32_t highest_address, uint32_t* address,
                                      uint32_t* size);
