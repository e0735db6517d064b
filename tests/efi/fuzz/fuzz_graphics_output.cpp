// The graphics-output step against outputs whose modes, information sizes,
// query and SetMode answers come from the input, with a video request from
// the input: no read past a mode information block, every block and the
// handle array freed, and a record that is filled whenever the step succeeds.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "efi/console.h"
#include "efi/graphics/output.h"
#include "efi/options.h"
#include "efi/video_option.h"
#include "fake_firmware/fake_firmware.h"
#include "fake_firmware/fake_graphics.h"
#include "fuzz/input_reader.h"

namespace {

// The first byte, shape, picks the form of the fields that follow: bits 0 to 2 widen the two
// resolutions and the scan line from 16 to 32 bits, bit 3 lifts the frame buffer above 4 GiB, bit
// 4 takes the information size from the input and bit 5 fails the query. A shape of 0x28 thus
// gives a high frame buffer whose query fails.
fake_firmware::fake_mode read_mode(input_reader& in) {
  fake_firmware::fake_mode mode{};
  uint32_t shape = in.next(1);
  mode.info.HorizontalResolution = in.next(shape & 1 ? 4 : 2);
  mode.info.VerticalResolution = in.next(shape & 2 ? 4 : 2);
  // The remainder runs from 0 to 5, so it also yields 4 and 5, which lie beyond PixelBltOnly (3).
  mode.info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(in.next(1) % 6);
  if (mode.info.PixelFormat == PixelBitMask) {
    mode.info.PixelInformation = {in.next(4), in.next(4), in.next(4), in.next(4)};
  }
  mode.info.PixelsPerScanLine = in.next(shape & 4 ? 4 : 2);
  mode.frame_buffer_base = uint64_t{in.next(4)} << (shape & 8 ? 32 : 0);
  // The structure has 36 bytes, so sizes from 0 to 47 fall short of it as well as past it.
  mode.size_of_info = shape & 16 ? in.next(1) % 48 : sizeof(mode.info);
  mode.query_status = shape & 32 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  return mode;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_firmware::firmware firmware;
  log_threshold = 7;
  opt_noinitrd = opt_novamap = opt_disable_pci_dma = 0;
  input_reader in{data, size};

  video_request = {};
  video_request.kind = in.next(1) % 5;
  video_request.mode = in.next(2);
  video_request.height = in.next(2);
  // Maps 0..3 to -1..2; -1 is the value that asks for no particular format.
  video_request.pixel_format = static_cast<int32_t>(in.next(1) % 4) - 1;
  video_request.depth = static_cast<uint8_t>(in.next(1));
  if (in.next(1) & 1) {
    firmware.queue_key({0, u' '});
  }

  std::vector<std::unique_ptr<fake_firmware::graphics_output>> outputs;
  for (uint32_t count = in.next(1) % 4; count != 0; --count) {
    std::vector<fake_firmware::fake_mode> modes;
    // At least one mode, so that the remainder that picks the current mode never divides by zero.
    for (uint32_t number = in.next(1) % 6 + 1; number != 0; --number) {
      modes.push_back(read_mode(in));
    }
    uint32_t current = in.next(1) % modes.size();
    uint32_t flags = in.next(1);
    outputs.push_back(std::make_unique<fake_firmware::graphics_output>(modes, current));
    outputs.back()->install(firmware, flags & 1);
    outputs.back()->set_mode_status = flags & 2 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  }

  UINTN handle_size = 0;
  // With no output installed there is no size to learn and the step has nothing to run on.
  if (firmware.boot_services()->LocateHandle(
          ByProtocol, const_cast<EFI_GUID*>(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID), nullptr,
          &handle_size, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return 0;
  }
  screen_record* record = screen_record_create();
  if (record == nullptr) __builtin_trap();
  EFI_STATUS status =
      setup_graphics_output(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handle_size);
  if (status == EFI_SUCCESS) {
    if (record->video_type != SCREEN_RECORD_VIDEO_TYPE ||
        (record->capabilities & SCREEN_CAPABILITY_FILLED) == 0 || record->pages != 1) {
      __builtin_trap();
    }
  } else if (status != EFI_NOT_FOUND || record->capabilities != 0) {
    // A failed step may only say EFI_NOT_FOUND, and must leave the record unfilled.
    __builtin_trap();
  }
  // Only the record is left, and it goes with its release.
  if (firmware.live_pool().size() != 1 || firmware.bad_frees() != 0) __builtin_trap();
  screen_record_release(record);
  if (!firmware.live_pool().empty()) __builtin_trap();
  return 0;
}
