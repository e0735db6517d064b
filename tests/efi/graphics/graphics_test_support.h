// Shared pieces of the graphics-output tests: the step as the preparation
// sequence runs it, and the screen record as the kernel finds it.
#pragma once

#include "efi/graphics/output.h"
#include "efi/uefi/protocols/graphics_output.h"
#include "fake_firmware/fake_events.h"
#include "fake_firmware/fake_graphics.h"
#include "test_support.h"

using fake_firmware::bgr_mode;
using fake_firmware::bit_mask_mode;
using fake_firmware::blt_only_mode;
using fake_firmware::fake_mode;
using fake_firmware::graphics_output;
using fake_firmware::rgb_mode;

// setup_graphics_output with the handle list's size from a LocateHandle probe;
// the probe must answer EFI_BUFFER_TOO_SMALL.
inline EFI_STATUS setup_after_probe(screen_record* record) {
  UINTN size = 0;
  EFI_STATUS probe = firmware_system_table->BootServices->LocateHandle(
      ByProtocol, const_cast<EFI_GUID*>(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID), nullptr, &size,
      nullptr);
  EXPECT_EQ(probe, EFI_BUFFER_TOO_SMALL);
  return setup_graphics_output(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
}

inline const screen_record* installed_screen_record(const fake_firmware::firmware& fw) {
  return static_cast<const screen_record*>(fw.configuration_table(screen_record_guid));
}

// The mode numbers that SetMode was called with, in order.
inline std::vector<uint64_t> set_mode_calls(const fake_firmware::firmware& fw) {
  std::vector<uint64_t> numbers;
  for (const auto& call : fw.calls_of("SetMode")) {
    numbers.push_back(call.arguments[1]);
  }
  return numbers;
}
