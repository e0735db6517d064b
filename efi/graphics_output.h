// The graphics output for the kernel: chosen, set to the mode that the video
// option asks for, and described in the screen record (a configuration
// table).
#pragma once

#include <stdint.h>

#include "efi/efi_types.h"

struct screen_record;

// A zeroed record, already installed as a configuration table; NULL when it
// cannot be allocated or installed.
screen_record* screen_record_create();
// Chooses the graphics output among the handle list of handle_buffer_size
// bytes, applies the video request and fills the record.
EFI_STATUS setup_graphics_output(screen_record* record, const EFI_GUID* protocol_guid,
                                 UINTN handle_buffer_size);
// Removes the record's table and frees it; nothing for NULL.
void screen_record_release(screen_record* record);
