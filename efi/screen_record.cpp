#include "efi/string_routines.h"

#include "efi/graphics/modes.h"
#include "efi/graphics/output.h"
#include "efi/uefi/system_table.h"

screen_record* screen_record_create() {
  EFI_BOOT_SERVICES* boot_services = firmware_system_table->BootServices;
  screen_record* record = nullptr;
  if (boot_services->AllocatePool(EfiACPIReclaimMemory, sizeof(screen_record),
                                  reinterpret_cast<void**>(&record)) != EFI_SUCCESS) {
    return nullptr;
  }
  // The fill writes only the fields it sets: every other byte must be zero.
  memset(record, 0, sizeof(*record));
  if (boot_services->InstallConfigurationTable(const_cast<EFI_GUID*>(&screen_record_guid),
                                               record) != EFI_SUCCESS) {
    // The table was not installed, so this function still owns the block and must free it.
    boot_services->FreePool(record);
    return nullptr;
  }
  return record;
}

void screen_record_release(screen_record* record) {
  if (record == nullptr) {
    return;
  }
  EFI_BOOT_SERVICES* boot_services = firmware_system_table->BootServices;
  // Installing a null pointer removes the table entry. This comes before FreePool so that the
  // configuration table never points at freed memory.
  boot_services->InstallConfigurationTable(const_cast<EFI_GUID*>(&screen_record_guid), nullptr);
  boot_services->FreePool(record);
}

namespace {

// Green and reserved sit at bits 8 and 24 in both 8-bit layouts; only red and blue trade places
// between bits 0 and 16.
void set_eight_bit_fields(screen_record* record, uint8_t red_position, uint8_t blue_position) {
  record->red_size = 8;
  record->red_position = red_position;
  record->green_size = 8;
  record->green_position = 8;
  record->blue_size = 8;
  record->blue_position = blue_position;
  record->reserved_size = 8;
  record->reserved_position = 24;
}

void set_bit_mask_fields(screen_record* record, const EFI_PIXEL_BITMASK& masks) {
  mask_to_field(masks.RedMask, &record->red_position, &record->red_size);
  mask_to_field(masks.GreenMask, &record->green_position, &record->green_size);
  mask_to_field(masks.BlueMask, &record->blue_position, &record->blue_size);
  mask_to_field(masks.ReservedMask, &record->reserved_position, &record->reserved_size);
}

}  // namespace

void fill_screen_record(screen_record* record, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info,
                        EFI_PHYSICAL_ADDRESS frame_buffer_base) {
  // The record's 16-bit fields keep the low bits; buffer_size is computed
  // from the values as stored.
  const uint16_t height = static_cast<uint16_t>(info.VerticalResolution);
  uint16_t depth = 32;
  uint16_t line_length;
  if (info.PixelFormat == PixelBitMask) {
    set_bit_mask_fields(record, info.PixelInformation);
    // Needs the sizes that set_bit_mask_fields has just stored. Masks of 5, 6, 5 and 0 bits give
    // depth 16, and 1024 pixels per scan line then make 2048 bytes.
    depth = static_cast<uint16_t>(record->red_size + record->green_size + record->blue_size +
                                  record->reserved_size);
    line_length = static_cast<uint16_t>((info.PixelsPerScanLine * depth) / 8);
  } else {
    if (info.PixelFormat == PixelRedGreenBlueReserved8BitPerColor) {
      set_eight_bit_fields(record, 0, 16);
    } else {
      // Every format other than the bit mask and red-first ones lands here, with blue in the
      // lowest byte.
      set_eight_bit_fields(record, 16, 0);
    }
    // Uses PixelsPerScanLine, not the visible width, because scan lines may carry padding pixels.
    line_length = static_cast<uint16_t>(info.PixelsPerScanLine * 4);
  }
  const uint32_t base_high = static_cast<uint32_t>(frame_buffer_base >> 32);

  record->video_type = SCREEN_RECORD_VIDEO_TYPE;
  record->width = static_cast<uint16_t>(info.HorizontalResolution);
  record->height = height;
  record->depth = depth;
  record->line_length = line_length;
  // Widening first keeps the product unsigned: two 16-bit values always fit in 32 bits but could
  // overflow a signed int. For example, 4096 * 768 = 3145728.
  record->buffer_size = uint32_t{line_length} * height;
  record->base_low = static_cast<uint32_t>(frame_buffer_base);
  record->base_high = base_high;
  record->pages = 1;
  // The 64-bit flag tells the reader that base_high matters: base 0x480000000 splits into high 4
  // and low 0x80000000.
  record->capabilities =
      SCREEN_CAPABILITY_FILLED | (base_high != 0 ? SCREEN_CAPABILITY_64BIT_BASE : 0);
}
