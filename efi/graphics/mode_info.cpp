#include "efi/string_routines.h"

#include "efi/graphics/modes.h"
#include "efi/graphics/output.h"
#include "efi/uefi/system_table.h"

namespace {

uint8_t lowest_set_bit(uint32_t value) { return static_cast<uint8_t>(__builtin_ctz(value)); }
uint8_t highest_set_bit(uint32_t value) { return static_cast<uint8_t>(31 - __builtin_clz(value)); }

}  // namespace

void mask_to_field(uint32_t mask, uint8_t* position, uint8_t* size) {
  if (mask == 0) {
    *position = 0;
    *size = 0;
    return;
  }
  *position = lowest_set_bit(mask);
  *size = static_cast<uint8_t>(highest_set_bit(mask) - *position + 1);
}

uint8_t mode_bits_per_pixel(EFI_GRAPHICS_PIXEL_FORMAT format, const EFI_PIXEL_BITMASK& masks) {
  if (format != PixelBitMask) {
    return 32;
  }
  uint8_t position;
  uint8_t span;
  mask_to_field(masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask, &position,
                &span);
  return span;
}

bool pixel_format_usable(EFI_GRAPHICS_PIXEL_FORMAT format) {
  return format == PixelRedGreenBlueReserved8BitPerColor ||
         format == PixelBlueGreenRedReserved8BitPerColor || format == PixelBitMask;
}

bool read_usable_current_mode(const EFI_GRAPHICS_OUTPUT_PROTOCOL* output,
                              EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode = output->Mode;
  if (mode == nullptr || mode->Info == nullptr || mode->SizeOfInfo < sizeof(*info)) {
    return false;
  }
  memcpy(info, mode->Info, sizeof(*info));
  return pixel_format_usable(info->PixelFormat);
}

bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, uint32_t number,
                EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info) {
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* answer = nullptr;
  if (output->QueryMode(output, number, &size, &answer) != EFI_SUCCESS || answer == nullptr) {
    return false;
  }
  bool complete = size >= sizeof(*info);
  if (complete) {
    memcpy(info, answer, sizeof(*info));
  }
  firmware_system_table->BootServices->FreePool(answer);
  return complete;
}
