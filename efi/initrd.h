// The initial ramdisk: from the firmware's LoadFile2 device, else from
// "initrd=" files; published as a configuration table below highest_address.
#pragma once

#include <stdint.h>

#include "efi/uefi/types.h"

struct EFI_LOADED_IMAGE_PROTOCOL;

// TARNU_EFI_INITRD_MEDIA_GUID: 5568e427-68fc-4f3d-ac74-ca555231cc68. The
// vendor media node of the device that offers the ramdisk, and the GUID of the
// table that hands it to the kernel.
constexpr EFI_GUID TARNU_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// The configuration table handed to the kernel, in EfiLoaderData pool; the
// ramdisk lies in EfiLoaderData pages.
struct initrd_table {
  uint32_t base;  // physical address of the ramdisk's first byte
  uint32_t size;  // its length in bytes
};
static_assert(sizeof(initrd_table) == 8, "initrd_table layout");

// Reads opt_noinitrd. Nothing that it does stops the boot: EFI_SUCCESS also
// when there is no ramdisk; any other status leaves nothing of the step
// allocated.
EFI_STATUS acquire_initrd(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, uint32_t highest_address);
