// Graphics outputs of the fake firmware: EFI_GRAPHICS_OUTPUT_PROTOCOL
// instances with a list of modes, QueryMode and SetMode. The current mode's
// information and every block that QueryMode hands out are exactly as large
// as the size the output reports, so a read past a short answer is caught by
// the sanitizers.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

#include "efi/uefi/protocols/graphics_output.h"

namespace fake_firmware {

class firmware;

struct fake_mode {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
  EFI_PHYSICAL_ADDRESS frame_buffer_base = 0x80000000;
  EFI_STATUS query_status = EFI_SUCCESS;  // QueryMode's answer for this mode
  UINTN size_of_info = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);  // the size reported
};

// Modes as firmware reports them; the scan line is as long as the width.
fake_mode rgb_mode(uint32_t width, uint32_t height);
fake_mode bgr_mode(uint32_t width, uint32_t height);
fake_mode bit_mask_mode(uint32_t width, uint32_t height, EFI_PIXEL_BITMASK masks);
fake_mode blt_only_mode(uint32_t width, uint32_t height);

class graphics_output {
 public:
  graphics_output(std::vector<fake_mode> modes, uint32_t current);
  ~graphics_output();
  graphics_output(const graphics_output&) = delete;
  graphics_output& operator=(const graphics_output&) = delete;

  // Installs the protocol on a new handle, with the console-out tag (a NULL
  // interface, as firmware installs it) when asked.
  EFI_HANDLE install(firmware& fw, bool console_out);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol() { return &protocol_; }
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE& mode() { return mode_; }
  // Makes mode `number` the current one, as a successful SetMode does.
  void make_current(uint32_t number);

  // SetMode answers this status (after any scripted one) and changes nothing
  // unless it is EFI_SUCCESS.
  EFI_STATUS set_mode_status = EFI_SUCCESS;
  // Runs after a successful SetMode, to model outputs that report something
  // else than the mode that was set.
  std::function<void(graphics_output&)> after_set_mode;
  // The current mode's information block as the output reports it.
  void report_current_info(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info, UINTN size);

  std::vector<fake_mode> modes;

 private:
  static EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number, UINTN* size,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info);
  static EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number);
  static graphics_output* from(EFI_GRAPHICS_OUTPUT_PROTOCOL* self);

  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol_{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
  std::unique_ptr<uint8_t[]> current_info_;
};

}  // namespace fake_firmware
