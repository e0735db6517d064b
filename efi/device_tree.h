// The kernel's device tree: chosen, built in a 2 MiB buffer, finished in
// "/chosen"; then the exit from boot services and the re-entry into the boot
// core.
#pragma once

#include <stdint.h>

#include "efi/uefi/system_table.h"
#include "efi/uefi/types.h"

struct EFI_LOADED_IMAGE_PROTOCOL;

constexpr uint32_t DEVICE_TREE_BUFFER_SIZE = 0x200000;

// The firmware publishes its tree under EFI_DTB_TABLE_GUID (efi_system_table.h).

// Returns only on failure, with the status for the firmware.
EFI_STATUS finalize_tree_and_exit_boot_services(EFI_HANDLE image,
                                                const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                                uint32_t kernel_address,
                                                const char* command_line);
// The firmware's device-tree table when its header is valid; size is written
// only when a tree is returned.
void* find_firmware_device_tree(uint32_t* size);
// The big-endian 32-bit word at pointer, any alignment.
uint32_t read_be32(const void* pointer);
