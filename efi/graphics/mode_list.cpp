#include "efi/console.h"
#include "efi/graphics/modes.h"
#include "efi/graphics/output.h"
#include "efi/key_wait.h"
#include "efi/uefi/system_table.h"

namespace {

constexpr uint32_t KEY_WAIT_MICROSECONDS = 10000000;

// Names by pixel format, the last for every format beyond PixelBltOnly. Kept
// as characters, not pointers, so that the table needs no address fix-up.
constexpr char pixel_format_names[PixelFormatMax + 1][4] = {"rgb", "bgr", "", "blt", "xxx"};

const char* pixel_format_name(EFI_GRAPHICS_PIXEL_FORMAT format) {
  return pixel_format_names[format < PixelFormatMax ? format : PixelFormatMax];
}

void list_mode(uint32_t number, uint32_t current,
               const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info) {
  // A precision of 0 prints no digits for 0: only bit-mask modes show a depth.
  unsigned int depth = info.PixelFormat == PixelBitMask
                           ? mode_bits_per_pixel(info.PixelFormat, info.PixelInformation)
                           : 0;
  log_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", number, number == current ? '*' : ' ',
              pixel_format_usable(info.PixelFormat) ? ' ' : '-', info.HorizontalResolution,
              info.VerticalResolution, pixel_format_name(info.PixelFormat), depth);
}

}  // namespace

void list_graphics_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* output) {
  const uint32_t current = output->Mode->Mode;
  const uint32_t max_mode = output->Mode->MaxMode;
  log_message("Available graphics modes are 0-%u\n", max_mode - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  for (uint32_t number = 0; number < max_mode; ++number) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (query_mode(output, number, &info)) {
      list_mode(number, current, info);
    }
  }
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");

  EFI_INPUT_KEY key;
  EFI_STATUS status = await_key_or_timeout(KEY_WAIT_MICROSECONDS, &key);
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    log_message(EFI_LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    firmware_system_table->BootServices->Stall(KEY_WAIT_MICROSECONDS);
  }
}
