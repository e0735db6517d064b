// The graphics output for the kernel: chosen, set to the mode that the video
// option asks for, and described in the screen record (a configuration
// table).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/uefi/protocols/graphics_output.h"
#include "efi/uefi/types.h"

// The screen record, a format shared with the kernel: 64 bytes of
// EfiACPIReclaimMemory pool, little-endian, packed (capabilities and
// base_high lie unaligned). Every byte not named below stays zero.
struct __attribute__((packed)) screen_record {
  uint8_t unused_00[15];
  uint8_t video_type;  // SCREEN_RECORD_VIDEO_TYPE
  uint8_t unused_10[2];
  uint16_t width;   // low 16 bits of the horizontal resolution
  uint16_t height;  // low 16 bits of the vertical resolution
  uint16_t depth;   // bits per pixel
  uint32_t base_low;
  uint32_t buffer_size;  // line_length * height
  uint8_t unused_20[4];
  uint16_t line_length;  // bytes per scan line
  uint8_t red_size;
  uint8_t red_position;
  uint8_t green_size;
  uint8_t green_position;
  uint8_t blue_size;
  uint8_t blue_position;
  uint8_t reserved_size;
  uint8_t reserved_position;
  uint8_t unused_2e[4];
  uint16_t pages;  // 1
  uint8_t unused_34[2];
  uint32_t capabilities;  // SCREEN_CAPABILITY_* bits
  uint32_t base_high;
  uint8_t unused_3e[2];
};
static_assert(sizeof(screen_record) == 64, "screen_record size");
static_assert(offsetof(screen_record, video_type) == 0x0f, "screen_record.video_type");
static_assert(offsetof(screen_record, width) == 0x12, "screen_record.width");
static_assert(offsetof(screen_record, height) == 0x14, "screen_record.height");
static_assert(offsetof(screen_record, depth) == 0x16, "screen_record.depth");
static_assert(offsetof(screen_record, base_low) == 0x18, "screen_record.base_low");
static_assert(offsetof(screen_record, buffer_size) == 0x1c, "screen_record.buffer_size");
static_assert(offsetof(screen_record, line_length) == 0x24, "screen_record.line_length");
static_assert(offsetof(screen_record, red_size) == 0x26, "screen_record.red_size");
static_assert(offsetof(screen_record, reserved_position) == 0x2d,
              "screen_record.reserved_position");
static_assert(offsetof(screen_record, pages) == 0x32, "screen_record.pages");
static_assert(offsetof(screen_record, capabilities) == 0x36, "screen_record.capabilities");
static_assert(offsetof(screen_record, base_high) == 0x3a, "screen_record.base_high");

constexpr uint8_t SCREEN_RECORD_VIDEO_TYPE = 0x70;
// Set in every filled record.
constexpr uint32_t SCREEN_CAPABILITY_FILLED = 1u << 0;
// The frame buffer lies above 4 GiB: base_high holds its upper bits.
constexpr uint32_t SCREEN_CAPABILITY_64BIT_BASE = 1u << 1;

// e03fc20a-85dc-406e-b90e-4ab502371d95
constexpr EFI_GUID screen_record_guid = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

// A zeroed record, already installed as a configuration table; NULL when it
// cannot be allocated or installed.
screen_record* screen_record_create();
// Chooses the graphics output among the handle list of handle_buffer_size
// bytes, applies the video request and fills the record. EFI_SUCCESS once an
// output was chosen and its mode described, whatever became of the request.
EFI_STATUS setup_graphics_output(screen_record* record, const EFI_GUID* protocol_guid,
                                 UINTN handle_buffer_size);
// Removes the record's table and frees it; nothing for NULL.
void screen_record_release(screen_record* record);

// Fills a zeroed record from the mode information and frame buffer base of a
// usable mode.
void fill_screen_record(screen_record* record, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info,
                        EFI_PHYSICAL_ADDRESS frame_buffer_base);
// Position of the mask's lowest set bit and its span up to the highest set
// bit; 0 and 0 for a zero mask. Gaps inside the mask are not looked at.
void mask_to_field(uint32_t mask, uint8_t* position, uint8_t* size);
// 32 for every format but PixelBitMask; for PixelBitMask the span of the OR
// of the four masks (0 when all are zero).
uint8_t mode_bits_per_pixel(EFI_GRAPHICS_PIXEL_FORMAT format, const EFI_PIXEL_BITMASK& masks);
