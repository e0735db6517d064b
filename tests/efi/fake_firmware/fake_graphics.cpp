#include "fake_graphics.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "efi/uefi/protocols/graphics_output.h"
#include "fake_firmware.h"

namespace fake_firmware {

namespace {

// The map is a function-local static so that it exists on first use, whatever the order in which
// other files' static objects are constructed.
std::map<EFI_GRAPHICS_OUTPUT_PROTOCOL*, graphics_output*>& outputs() {
  static std::map<EFI_GRAPHICS_OUTPUT_PROTOCOL*, graphics_output*> registry;
  return registry;
}

fake_mode mode_of(uint32_t width, uint32_t height, EFI_GRAPHICS_PIXEL_FORMAT format,
                  EFI_PIXEL_BITMASK masks) {
  fake_mode mode{};
  mode.info = {0, width, height, format, masks, width};
  return mode;
}

}  // namespace

fake_mode rgb_mode(uint32_t width, uint32_t height) {
  return mode_of(width, height, PixelRedGreenBlueReserved8BitPerColor, {});
}
fake_mode bgr_mode(uint32_t width, uint32_t height) {
  return mode_of(width, height, PixelBlueGreenRedReserved8BitPerColor, {});
}
fake_mode bit_mask_mode(uint32_t width, uint32_t height, EFI_PIXEL_BITMASK masks) {
  return mode_of(width, height, PixelBitMask, masks);
}
fake_mode blt_only_mode(uint32_t width, uint32_t height) {
  fake_mode mode = mode_of(width, height, PixelBltOnly, {});
  // Replaces the default base of 0x80000000; make_current turns a base of 0 into a frame buffer
  // size of 0.
  mode.frame_buffer_base = 0;
  return mode;
}

graphics_output::graphics_output(std::vector<fake_mode> modes_, uint32_t current)
    : modes(std::move(modes_)) {
  protocol_.QueryMode = QueryMode;
  protocol_.SetMode = SetMode;
  protocol_.Mode = &mode_;
  // Counts the member, since the parameter has been moved from by now. MaxMode is not updated
  // later, while QueryMode and SetMode check numbers against the live size of modes.
  mode_.MaxMode = static_cast<UINT32>(modes.size());
  outputs()[&protocol_] = this;
  make_current(current);
}

graphics_output::~graphics_output() { outputs().erase(&protocol_); }

EFI_HANDLE graphics_output::install(firmware& fw, bool console_out) {
  EFI_HANDLE handle = fw.new_handle();
  fw.install_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &protocol_);
  if (console_out) {
    fw.install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
  }
  return handle;
}

void graphics_output::make_current(uint32_t number) {
  // at() throws std::out_of_range for a number past the list; SetMode checks the number beforehand
  // and returns a status instead.
  const fake_mode& mode = modes.at(number);
  mode_.Mode = number;
  mode_.FrameBufferBase = mode.frame_buffer_base;
  // Four bytes per pixel: an 800 by 600 mode with a scan line of 800 reports 1,920,000 bytes.
  mode_.FrameBufferSize = mode.frame_buffer_base == 0
                              ? 0
                              : mode.info.PixelsPerScanLine * mode.info.VerticalResolution * 4;
  report_current_info(mode.info, mode.size_of_info);
}

void graphics_output::report_current_info(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info,
                                          UINTN size) {
  // Replacing the block frees the old one, so an Info pointer kept across a mode change goes
  // stale. A size above the structure's leaves the bytes behind the copy unset, and a size of 0
  // still gets a one-byte block.
  current_info_.reset(new uint8_t[size != 0 ? size : 1]);
  memcpy(current_info_.get(), &info, std::min<UINTN>(size, sizeof(info)));
  mode_.Info = reinterpret_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(current_info_.get());
  mode_.SizeOfInfo = size;
}

graphics_output* graphics_output::from(EFI_GRAPHICS_OUTPUT_PROTOCOL* self) {
  auto found = outputs().find(self);
  if (found == outputs().end()) {
    // A wrong This pointer is a mistake in the calling code, so it ends in an exception and not in
    // a status that the caller might handle.
    throw std::logic_error("graphics output call with an unknown This pointer");
  }
  return found->second;
}

EFI_STATUS EFIAPI graphics_output::QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number,
                                             UINTN* size,
                                             EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
  firmware& fw = firmware::current();
  EFI_STATUS status;
  if (fw.record_scripted("QueryMode", {value_of(self), number, value_of(size), value_of(info)},
                         &status)) {
    return status;
  }
  graphics_output* output = from(self);
  if (size == nullptr || info == nullptr || number >= output->modes.size()) {
    return EFI_INVALID_PARAMETER;
  }
  const fake_mode& mode = output->modes[number];
  // Lets a single mode fail its query while its neighbours still answer; size and info stay
  // untouched.
  if (mode.query_status != EFI_SUCCESS) {
    return mode.query_status;
  }
  void* block = fw.pool_allocate(mode.size_of_info);
  memcpy(block, &mode.info, std::min<UINTN>(mode.size_of_info, sizeof(mode.info)));
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block);
  *size = mode.size_of_info;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI graphics_output::SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number) {
  firmware& fw = firmware::current();
  EFI_STATUS status;
  if (fw.record_scripted("SetMode", {value_of(self), number}, &status)) {
    return status;
  }
  graphics_output* output = from(self);
  if (number >= output->modes.size()) {
    // QueryMode answers EFI_INVALID_PARAMETER for the same bad number; the two services differ
    // here as in the UEFI specification.
    return EFI_UNSUPPORTED;
  }
  if (output->set_mode_status != EFI_SUCCESS) {
    return output->set_mode_status;
  }
  output->make_current(number);
  // Runs after make_current so that whatever the hook reports, for example through
  // report_current_info, replaces the values of the new mode.
  if (output->after_set_mode) {
    output->after_set_mode(*output);
  }
  return EFI_SUCCESS;
}

}  // namespace fake_firmware
