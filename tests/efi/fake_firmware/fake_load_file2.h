// A LoadFile2 device as firmware offers the initial ramdisk: a handle with the
// load-file protocol and a device path of one vendor media node. Its answers
// to the size query and to the read can be scripted.
#pragma once

#include <stdint.h>

#include <optional>
#include <vector>

#include "efi/uefi/protocols/device_path.h"
#include "efi/uefi/protocols/load_file2.h"
#include "fake_firmware.h"

namespace fake_firmware {

class load_file2_device;

// The interface handed to the stub; LoadFile finds its device from This.
struct load_file2_interface {
  EFI_LOAD_FILE2_PROTOCOL protocol;
  load_file2_device* device;
};

class load_file2_device {
 public:
  load_file2_device(firmware& firmware, const EFI_GUID& vendor_guid, std::vector<uint8_t> data);
  load_file2_device(const load_file2_device&) = delete;
  load_file2_device& operator=(const load_file2_device&) = delete;

  EFI_HANDLE handle() const { return handle_; }
  // The vendor media node and the end node.
  const std::vector<uint8_t>& device_path() const { return device_path_; }

  std::vector<uint8_t> data;
  // The size query (no buffer, or one too small): this status instead of
  // EFI_BUFFER_TOO_SMALL, and this size instead of the data's.
  std::optional<EFI_STATUS> query_status;
  std::optional<uint64_t> queried_size;
  // The read: this status, and this many bytes written and reported instead
  // of the data's size (fewer for a short read; more than the buffer claims
  // more than was written).
  EFI_STATUS read_status = EFI_SUCCESS;
  std::optional<uint64_t> read_size;

  EFI_STATUS load_file(EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN boot_policy, UINTN* size,
                       void* buffer);

 private:
  load_file2_interface interface_;
  EFI_HANDLE handle_;
  std::vector<uint8_t> device_path_;
};

}  // namespace fake_firmware
