// The EFI stub's entry and its preparation sequence.
#pragma once

#include <stdint.h>

#include "efi/uefi/system_table.h"
#include "efi/uefi/types.h"

struct EFI_LOADED_IMAGE_PROTOCOL;

// reservation_list_head_guid: 888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2.
constexpr EFI_GUID reservation_list_head_guid = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};

// An empty list of memory reservations for the kernel.
struct reservation_list_head {
  int32_t capacity;
  int32_t used;
  uint64_t next;  // physical address of the next block, 0 = none
};
static_assert(sizeof(reservation_list_head) == 16, "reservation_list_head layout");

// The image's EFI stub is Thumb-2 code, but its PE entry point is the even
// address of an ARM routine, which a firmware may enter by any branch.
#if defined(__arm__)
#define EFI_ARM_STATE_ENTRY __attribute__((target("arm")))
#else
#define EFI_ARM_STATE_ENTRY
#endif

extern "C" {
// The PE/COFF entry point; returns only on failure.
EFI_ARM_STATE_ENTRY EFI_STATUS uefi_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);
}

// The command line from the load options, already applied to the options.
EFI_STATUS load_command_line(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, char** command_line);
// The preparation steps in their fixed order; returns only on failure.
EFI_STATUS prepare_and_boot(EFI_HANDLE image, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                            uint32_t kernel_address, const char* command_line);
