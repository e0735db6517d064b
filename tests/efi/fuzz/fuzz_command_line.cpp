// command_line_from_load_options over arbitrary UTF-16 load options of any
// size (odd ones too) and at any alignment, in a buffer of exactly that size:
// the conversion must read nothing past LoadOptionsSize and write nothing past
// its pool block (the fake firmware's pool blocks are exactly the requested
// size).
#include <stdint.h>
#include <string.h>

#include <vector>

#include "efi/command_line.h"
#include "efi/console.h"
#include "efi/uefi/protocols/loaded_image.h"
#include "fake_firmware/fake_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_firmware::firmware firmware;
  log_threshold = 7;
  if (size > 0 && (data[0] & 1)) firmware.install_tcg2();

  // The options' bytes end exactly at the end of a block; they start at an
  // odd address for half the inputs, as options behind odd-length device-path
  // nodes do.
  size_t shift = size > 0 && (data[0] & 2) ? 1 : 0;
  uint8_t* block_start = static_cast<uint8_t*>(malloc(size + shift != 0 ? size + shift : 1));
  uint8_t* options = block_start + shift;
  memcpy(options, data, size);
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  loaded_image.LoadOptions = size != 0 ? options : nullptr;
  loaded_image.LoadOptionsSize = static_cast<uint32_t>(size);

  char* line = command_line_from_load_options(&loaded_image);
  if (line == nullptr) __builtin_trap();
  size_t block = firmware.live_pool().at(line);
  size_t length = strlen(line);
  if (length + 1 > block || length > 1023) __builtin_trap();
  firmware.boot_services()->FreePool(line);
  free(block_start);
  return 0;
}
