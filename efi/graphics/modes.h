// Graphics modes as the graphics-output step reads and chooses them. The
// firmware's mode information is copied out only after its size was checked,
// and each block that QueryMode returns is freed before the next query.
#pragma once

#include <stdint.h>

#include "efi/uefi/protocols/graphics_output.h"
#include "efi/uefi/types.h"

// A mode whose pixels lie in a frame buffer the kernel can draw to:
// PixelRedGreenBlueReserved8BitPerColor, PixelBlueGreenRedReserved8BitPerColor
// or PixelBitMask.
bool pixel_format_usable(EFI_GRAPHICS_PIXEL_FORMAT format);
// The output's current mode information, when the output reports a complete
// one of a usable format.
bool read_usable_current_mode(const EFI_GRAPHICS_OUTPUT_PROTOCOL* output,
                              EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info);
// QueryMode for one mode number; false when the query fails or answers with
// less information than the structure holds.
bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, uint32_t number,
                EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info);

// The mode number that video_request asks for; the current mode when nothing
// is asked for, when the request cannot be met (with a message) and after the
// listing of VIDEO_LIST.
uint32_t choose_requested_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* output,
                               const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& current);
// Shows every mode of the output, then waits for a key or 10 seconds.
void list_graphics_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* output);
