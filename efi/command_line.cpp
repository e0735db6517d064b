#include "efi/command_line.h"

#include "efi/console.h"
#include "efi/format_bounded.h"
#include "efi/text.h"
#include "efi/tpm/measure.h"
#include "efi/uefi/protocols/loaded_image.h"
#include "efi/uefi/system_table.h"
#include "efi/wide_text.h"

namespace {

// UTF-8 bytes at which the line is too long.
constexpr uint32_t COMMAND_LINE_STOP = 1024;

// Bytes of UTF-8 that the command line keeps: up to the first line feed or
// 0 unit, cut before the last blank outside quotes when it reaches the stop.
uint32_t command_line_length(const void* options, uint32_t options_size) {
  if (options == nullptr || options_size < 2) {
    return 0;
  }
  uint32_t unit_count = options_size / 2;
  uint32_t count = 0;
  uint32_t cut = 0;
  bool in_quotes = false;
  for (uint32_t i = 0; i < unit_count; ++i) {
    uint32_t unit = wide_unit_at(options, i);
    if (unit == u'\n' || unit == 0) {
      return count;
    }
    if (unit < 0x80) {
      if (unit == u'"') {
        in_quotes = !in_quotes;
      } else if (!in_quotes && is_blank_char(static_cast<char>(unit))) {
        cut = count;
      }
      count += 1;
    } else if (unit < 0x800) {
      count += 2;
    } else if (is_high_surrogate(unit) && i + 1 == unit_count) {
      // Not written: the printer finds no partner for it.
    } else if (is_high_surrogate(unit) && is_low_surrogate(wide_unit_at(options, i + 1))) {
      ++i;
      count += 4;
    } else {
      count += 3;  // written as U+FFFD when it is a lone surrogate
    }
    if (count >= COMMAND_LINE_STOP) {
      log_message(EFI_LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
                  static_cast<int>(cut));
      return cut;
    }
  }
  return count;
}

}  // namespace

char* command_line_from_load_options(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image) {
  const void* options = loaded_image->LoadOptions;
  uint32_t options_size = loaded_image->LoadOptionsSize;
  // The raw options as the firmware gave them, before any conversion; the
  // result does not matter to the boot.
  if (options_size != 0 && options != nullptr) {
    tpm_log_tagged_data(options, options_size, TAGGED_EVENT_LOAD_OPTIONS);
  }

  uint32_t length = command_line_length(options, options_size);
  char* line = nullptr;
  if (firmware_system_table->BootServices->AllocatePool(EfiLoaderData, length + 1,
                                                        reinterpret_cast<void**>(&line)) !=
      EFI_SUCCESS) {
    return nullptr;
  }
  format_bounded_args(line, length + 1, "%.*ls", static_cast<int>(length), options);
  return line;
}
