/*
 * Serves a byte vector through the LoadFile2 protocol, with optional overrides for the size query
 * and the read. The constructor publishes the protocol and a vendor device path on one new handle.
 * A call enters the static LoadFile, which offers it to record_scripted and otherwise forwards it
 * to load_file on the device stored beside the protocol. The firmware is given pointers into the
 * device object, so the object must stay alive while they are in use.
 */
#include "fake_load_file2.h"

#include <algorithm>

#include "efi/file_loader.h"
#include "fake_file_system.h"

namespace fake_firmware {

namespace {
EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* path,
                           BOOLEAN boot_policy, UINTN* size, VOID* buffer) {
  EFI_STATUS status;
  // Records the value that *size held on the call, because load_file may overwrite it; a null size
  // is recorded as 0.
  if (firmware::current().record_scripted("LoadFile",
                                          {value_of(self), value_of(path), boot_policy,
                                           size != nullptr ? *size : 0, value_of(buffer)},
                                          &status)) {
    return status;
  }
  // The cast is valid because protocol is the first member of load_file2_interface, so both share
  // one address.
  return reinterpret_cast<load_file2_interface*>(self)->device->load_file(path, boot_policy, size,
                                                                          buffer);
}
}  // namespace

load_file2_device::load_file2_device(firmware& firmware, const EFI_GUID& vendor_guid,
                                     std::vector<uint8_t> bytes)
    : data(std::move(bytes)), interface_{{LoadFile}, this}, handle_(firmware.new_handle()) {
  const uint8_t* guid_bytes = reinterpret_cast<const uint8_t*>(&vendor_guid);
  // Must be filled before the install below, which hands out the vector's data pointer; changing
  // the vector later could leave that pointer dangling.
  device_path_ = device_path_of(device_path_node(
      MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {guid_bytes, guid_bytes + sizeof(vendor_guid)}));
  firmware.install_protocol(handle_, EFI_LOAD_FILE2_PROTOCOL_GUID, &interface_.protocol);
  firmware.install_protocol(handle_, EFI_DEVICE_PATH_PROTOCOL_GUID, device_path_.data());
}

EFI_STATUS load_file2_device::load_file(EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN boot_policy,
                                        UINTN* size, void* buffer) {
  if (path == nullptr || size == nullptr || boot_policy != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // A buffer that is too small counts as a size query even if the caller meant to read, so
  // query_status applies and read_status does not.
  if (buffer == nullptr || *size < data.size()) {
    if (query_status) {
      return *query_status;
    }
    *size = static_cast<UINTN>(queried_size.value_or(data.size()));
    return EFI_BUFFER_TOO_SMALL;
  }
  if (read_status != EFI_SUCCESS) {
    return read_status;
  }
  uint64_t reported = read_size.value_or(data.size());
  // The copy is bounded by the data and the buffer, while *size gets the unbounded figure. With
  // 100 bytes of data, a 200-byte buffer and read_size 150, 100 bytes are written and 150
  // reported; with read_size 60, both are 60.
  size_t written = static_cast<size_t>(std::min<uint64_t>({reported, data.size(), *size}));
  firmware::current().memory().write_to_pages(buffer, data.data(), written);
  *size = static_cast<UINTN>(reported);
  return EFI_SUCCESS;
}

}  // namespace fake_firmware
