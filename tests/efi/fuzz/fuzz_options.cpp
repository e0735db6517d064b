// apply_command_line_options on the command line that arbitrary UTF-16 load
// options give, and on the raw input bytes as a line: no read or write
// outside the working copy, the line itself left intact, the copy freed.
#include <stdint.h>
#include <string.h>

#include <string>

#include "efi/command_line.h"
#include "efi/console.h"
#include "efi/options.h"
#include "efi/uefi/protocols/loaded_image.h"
#include "efi/video_option.h"
#include "fake_firmware/fake_firmware.h"

namespace {
void apply_and_check(fake_firmware::firmware& firmware, const char* line, size_t length) {
  std::string before(line, length);
  if (apply_command_line_options(line) != EFI_SUCCESS) __builtin_trap();
  if (before != std::string(line, length)) __builtin_trap();
  if (!firmware.live_pool().empty() && firmware.live_pool().size() != 1) __builtin_trap();
  if (log_threshold != 4 && log_threshold != 7 && log_threshold != 10) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_firmware::firmware firmware;
  log_threshold = 7;
  opt_noinitrd = opt_novamap = opt_disable_pci_dma = 0;
  video_request = {};

  // The raw bytes as a line, in a block of exactly its size.
  char* raw = static_cast<char*>(malloc(size + 1));
  memcpy(raw, data, size);
  raw[size] = 0;
  apply_and_check(firmware, raw, strlen(raw));
  free(raw);
  if (!firmware.live_pool().empty()) __builtin_trap();

  // The same bytes as UTF-16 load options, through the command-line step.
  char16_t* options = static_cast<char16_t*>(malloc(size != 0 ? size : 1));
  memcpy(options, data, size);
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  loaded_image.LoadOptions = options;
  loaded_image.LoadOptionsSize = static_cast<uint32_t>(size);
  char* line = command_line_from_load_options(&loaded_image);
  if (line == nullptr) __builtin_trap();
  apply_and_check(firmware, line, strlen(line));
  firmware.boot_services()->FreePool(line);
  free(options);
  if (!firmware.live_pool().empty()) __builtin_trap();
  return 0;
}
