// Shared pieces of the EFI stub's tests: a fixture that stands up the fake
// firmware with the stub's globals at their load-time values, and byte helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi/console.h"
#include "efi/options.h"
#include "efi/video_option.h"
#include "fake_firmware/fake_firmware.h"

inline void reset_stub_globals() {
  log_threshold = 7;
  opt_noinitrd = 0;
  opt_novamap = 0;
  opt_disable_pci_dma = 0;
  video_request = {};
}

class efi_test : public ::testing::Test {
 protected:
  efi_test() { reset_stub_globals(); }
  ~efi_test() override { reset_stub_globals(); }
  fake_firmware::firmware firmware;
};

inline std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int value : values) {
    text += static_cast<char>(value);
  }
  return text;
}

inline std::string ascii_run(char c, size_t count) { return std::string(count, c); }

// The lower-case hexadecimal digits of a status as the image shows it: its
// 32-bit value, error bit included (80000007 for EFI_DEVICE_ERROR), also where
// the native build's EFI_STATUS is 64 bits.
inline std::string status_hex(EFI_STATUS status) {
  uint32_t value = static_cast<uint32_t>(status) | (EFI_ERROR(status) ? 0x80000000u : 0u);
  char text[16];
  snprintf(text, sizeof(text), "%x", static_cast<unsigned int>(value));
  return text;
}
