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

// The lower-case hexadecimal digits of a status as the stub's %lx shows it.
inline std::string status_hex(EFI_STATUS status) {
  char text[16];
  snprintf(text, sizeof(text), "%x", static_cast<unsigned int>(status));
  return text;
}
