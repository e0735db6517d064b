// The initial ramdisk: from the firmware's LoadFile2 device, else from
// "initrd=" files; published as a configuration table below highest_address.
#pragma once

#include <stdint.h>

#include "efi/efi_types.h"

struct EFI_LOADED_IMAGE_PROTOCOL;

EFI_STATUS acquire_initrd(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, uint32_t highest_address);
