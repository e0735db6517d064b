// Shared pieces of the EFI stub's tests: a fixture that stands up the fake
// firmware with the stub's globals at their load-time values, and byte helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi/console.h"
#include "efi/file_loader.h"
#include "efi/options.h"
#include "efi/video_option.h"
#include "fake_firmware/fake_firmware.h"

// The stub's globals that the options steer.
struct stub_globals {
  int32_t log_threshold;
  uint8_t opt_noinitrd;
  uint8_t opt_novamap;
  uint8_t opt_disable_pci_dma;
  video_request_record video_request;
};

inline stub_globals current_stub_globals() {
  return {log_threshold, opt_noinitrd, opt_novamap, opt_disable_pci_dma, video_request};
}

// Their values as the program was loaded, taken before any test runs: the
// fixture puts these back rather than values of its own, so a wrong initial
// value shows in every test that starts from it.
inline const stub_globals load_time_stub_globals = current_stub_globals();

inline void reset_stub_globals() {
  log_threshold = load_time_stub_globals.log_threshold;
  opt_noinitrd = load_time_stub_globals.opt_noinitrd;
  opt_novamap = load_time_stub_globals.opt_novamap;
  opt_disable_pci_dma = load_time_stub_globals.opt_disable_pci_dma;
  video_request = load_time_stub_globals.video_request;
}

// The file loader's cached protocol is dropped too, as it would otherwise
// outlive the fake firmware that offered it.
class efi_test : public ::testing::Test {
 protected:
  efi_test() { reset_stub_state(); }
  ~efi_test() override { reset_stub_state(); }
  fake_firmware::firmware firmware;

 private:
  static void reset_stub_state() {
    reset_stub_globals();
    text_to_path_protocol = nullptr;
  }
};

inline std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int value : values) {
    text += static_cast<char>(value);
  }
  return text;
}

inline std::string ascii_run(char c, size_t count) { return std::string(count, c); }

// The parts' bytes one after the other.
inline std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// The lower-case hexadecimal digits of a status as the image shows it: its
// 32-bit value, error bit included (80000007 for EFI_DEVICE_ERROR), also where
// the native build's EFI_STATUS is 64 bits.
inline std::string status_hex(EFI_STATUS status) {
  uint32_t value = static_cast<uint32_t>(status) | (EFI_ERROR(status) ? 0x80000000u : 0u);
  char text[16];
  snprintf(text, sizeof(text), "%x", static_cast<unsigned int>(value));
  return text;
}
