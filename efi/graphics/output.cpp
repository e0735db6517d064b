#include "efi/graphics/output.h"

#include "efi/console.h"
#include "efi/graphics/modes.h"
#include "efi/uefi/system_table.h"

namespace {

bool carries_console_out_tag(EFI_HANDLE handle) {
  void* tag = nullptr;
  return firmware_system_table->BootServices->HandleProtocol(
             handle, const_cast<EFI_GUID*>(&EFI_CONSOLE_OUT_DEVICE_GUID), &tag) == EFI_SUCCESS;
}

EFI_GRAPHICS_OUTPUT_PROTOCOL* graphics_output_on(EFI_HANDLE handle, const EFI_GUID* protocol_guid) {
  void* output = nullptr;
  if (firmware_system_table->BootServices->HandleProtocol(
          handle, const_cast<EFI_GUID*>(protocol_guid), &output) != EFI_SUCCESS) {
    return nullptr;
  }
  return static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(output);
}

// The first output in handle order with a usable current mode that is also
// the console's; failing that, the first with a usable current mode. *current
// receives the chosen output's current mode.
EFI_GRAPHICS_OUTPUT_PROTOCOL* choose_graphics_output(
    EFI_HANDLE* handles, UINTN count, const EFI_GUID* protocol_guid,
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* current) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* fall_back = nullptr;
  for (UINTN i = 0; i < count; ++i) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL* output = graphics_output_on(handles[i], protocol_guid);
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (output == nullptr || !read_usable_current_mode(output, &info)) {
      continue;
    }
    if (carries_console_out_tag(handles[i])) {
      *current = info;
      return output;
    }
    if (fall_back == nullptr) {
      fall_back = output;
      *current = info;
    }
  }
  return fall_back;
}

// Applies the video request to the chosen output and describes the mode that
// the output reports afterwards.
EFI_STATUS set_mode_and_fill_record(EFI_GRAPHICS_OUTPUT_PROTOCOL* output,
                                    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& current,
                                    screen_record* record) {
  uint32_t target = choose_requested_mode(output, current);
  if (target != output->Mode->Mode && output->SetMode(output, target) != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to set requested mode\n");
  }
  // A record describes a frame buffer: an output that no longer reports a
  // usable mode leaves nothing to describe.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
  if (!read_usable_current_mode(output, &info)) {
    return EFI_NOT_FOUND;
  }
  fill_screen_record(record, info, output->Mode->FrameBufferBase);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS setup_graphics_output(screen_record* record, const EFI_GUID* protocol_guid,
                                 UINTN handle_buffer_size) {
  EFI_BOOT_SERVICES* boot_services = firmware_system_table->BootServices;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status = boot_services->AllocatePool(EfiLoaderData, handle_buffer_size,
                                                  reinterpret_cast<void**>(&handles));
  if (status != EFI_SUCCESS) {
    return status;
  }
  UINTN filled_size = handle_buffer_size;
  status = boot_services->LocateHandle(ByProtocol, const_cast<EFI_GUID*>(protocol_guid), nullptr,
                                       &filled_size, handles);
  if (status == EFI_SUCCESS) {
    // The list cannot be longer than the buffer it was written into.
    if (filled_size > handle_buffer_size) {
      filled_size = handle_buffer_size;
    }
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current;
    EFI_GRAPHICS_OUTPUT_PROTOCOL* output =
        choose_graphics_output(handles, filled_size / sizeof(EFI_HANDLE), protocol_guid, &current);
    status = output != nullptr ? set_mode_and_fill_record(output, current, record) : EFI_NOT_FOUND;
  }
  boot_services->FreePool(handles);
  return status;
}
