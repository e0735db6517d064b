#include "efi/console.h"
#include "efi/graphics/modes.h"
#include "efi/graphics/output.h"
#include "efi/video_option.h"

namespace {

uint32_t mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, uint32_t current, uint32_t max_mode) {
  const uint32_t number = video_request.mode;
  if (number == current) {
    return current;
  }
  if (number >= max_mode) {
    log_message(EFI_LOG_ERROR "ERROR: Requested mode is invalid\n");
    return current;
  }
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
  if (!query_mode(output, number, &info)) {
    log_message(EFI_LOG_ERROR "ERROR: Couldn't get mode information\n");
    return current;
  }
  if (!pixel_format_usable(info.PixelFormat)) {
    log_message(EFI_LOG_ERROR "ERROR: Invalid PixelFormat\n");
    return current;
  }
  return number;
}

bool mode_matches_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info) {
  return info.HorizontalResolution == video_request.width &&
         info.VerticalResolution == video_request.height &&
         (video_request.pixel_format < 0 ||
          static_cast<uint32_t>(video_request.pixel_format) == info.PixelFormat) &&
         (video_request.depth == 0 ||
          video_request.depth == mode_bits_per_pixel(info.PixelFormat, info.PixelInformation));
}

// The usable mode numbered `number`, unless it is the current mode, whose
// information the caller already has.
bool query_other_usable_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, uint32_t number,
                             uint32_t current, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info) {
  return number != current && query_mode(output, number, info) &&
         pixel_format_usable(info->PixelFormat);
}

uint32_t mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, uint32_t current,
                            uint32_t max_mode,
                            const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& current_info) {
  if (mode_matches_resolution(current_info)) {
    return current;
  }
  for (uint32_t number = 0; number < max_mode; ++number) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (query_other_usable_mode(output, number, current, &info) && mode_matches_resolution(info)) {
      return number;
    }
  }
  log_message(EFI_LOG_ERROR "ERROR: Couldn't find requested mode\n");
  return current;
}

uint32_t mode_area(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info) {
  return info.HorizontalResolution * info.VerticalResolution;
}

// The largest area, then the most bits per pixel; ties stay with the current
// mode, then with the lower number.
uint32_t largest_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, uint32_t current, uint32_t max_mode,
                      const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& current_info) {
  uint32_t best = current;
  uint32_t best_area = mode_area(current_info);
  uint8_t best_bits = mode_bits_per_pixel(current_info.PixelFormat, current_info.PixelInformation);
  for (uint32_t number = 0; number < max_mode; ++number) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (!query_other_usable_mode(output, number, current, &info)) {
      continue;
    }
    uint32_t area = mode_area(info);
    uint8_t bits = mode_bits_per_pixel(info.PixelFormat, info.PixelInformation);
    if (area > best_area || (area == best_area && bits > best_bits)) {
      best = number;
      best_area = area;
      best_bits = bits;
    }
  }
  return best;
}

}  // namespace

uint32_t choose_requested_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* output,
                               const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& current_info) {
  const uint32_t current = output->Mode->Mode;
  const uint32_t max_mode = output->Mode->MaxMode;
  switch (video_request.kind) {
    case VIDEO_BY_MODE:
      return mode_by_number(output, current, max_mode);
    case VIDEO_BY_RESOLUTION:
      return mode_by_resolution(output, current, max_mode, current_info);
    case VIDEO_AUTO:
      return largest_mode(output, current, max_mode, current_info);
    case VIDEO_LIST:
      list_graphics_modes(output);
      return current;
    default:
      return current;
  }
}
