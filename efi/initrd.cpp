#include "efi/initrd.h"

#include "efi/console.h"
#include "efi/file_loader.h"
#include "efi/options.h"
#include "efi/page_allocation.h"
#include "efi/tpm/measure.h"
#include "efi/uefi/protocols/device_path.h"
#include "efi/uefi/protocols/load_file2.h"
#include "efi/uefi/protocols/loaded_image.h"
#include "efi/uefi/system_table.h"

namespace {

// The device path on which the firmware's LoadFile2 offers the ramdisk.
struct __attribute__((packed)) initrd_device_path_nodes {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_device_path_nodes) == 24, "initial-ramdisk device path");

const initrd_device_path_nodes initrd_device_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
     TARNU_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

constexpr CHAR16 INITRD_OPTION[] = u"initrd=";
constexpr int32_t INITRD_OPTION_SIZE = sizeof(INITRD_OPTION) - sizeof(CHAR16);
static_assert(INITRD_OPTION_SIZE == 14, "option name without its terminator");

// The ramdisk in its pages: the bytes read into them, and the pages' extent in
// bytes (what free_pages_range needs, even when fewer bytes were read).
struct ramdisk {
  uint32_t base;
  uint32_t size;
  uint32_t extent;
};

// The LoadFile2 road. EFI_NOT_FOUND when there is no such device, or no pages
// for its ramdisk: the files are tried then. Any other failure ends the step.
EFI_STATUS load_from_device(uint32_t highest_address, ramdisk* disk) {
  EFI_BOOT_SERVICES* boot_services = firmware_system_table->BootServices;
  EFI_DEVICE_PATH_PROTOCOL* remaining_path =
      const_cast<EFI_DEVICE_PATH_PROTOCOL*>(&initrd_device_path.vendor.Header);
  EFI_HANDLE handle = nullptr;
  EFI_GUID* load_file2_guid = const_cast<EFI_GUID*>(&EFI_LOAD_FILE2_PROTOCOL_GUID);
  EFI_STATUS status = boot_services->LocateDevicePath(load_file2_guid, &remaining_path, &handle);
  if (status != EFI_SUCCESS) {
    return status;
  }
  EFI_LOAD_FILE2_PROTOCOL* load_file = nullptr;
  status = boot_services->HandleProtocol(handle, load_file2_guid,
                                         reinterpret_cast<void**>(&load_file));
  if (status != EFI_SUCCESS) {
    return status;
  }

  UINTN queried_size = 0;
  status = load_file->LoadFile(load_file, remaining_path, 0, &queried_size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) {
    return EFI_LOAD_ERROR;
  }
  if (queried_size > UINT32_MAX) {
    return EFI_OUT_OF_RESOURCES;  // no 32-bit range holds it
  }
  auto extent = static_cast<uint32_t>(queried_size);
  uint32_t base;
  status = allocate_pages_below(extent, &base, highest_address);
  if (status != EFI_SUCCESS) {
    return status;
  }
  UINTN read_size = extent;
  status = load_file->LoadFile(load_file, remaining_path, 0, &read_size,
                               reinterpret_cast<void*>(static_cast<uintptr_t>(base)));
  // A size beyond what was asked for would publish bytes that the pages do
  // not hold: a failed read too.
  if (status != EFI_SUCCESS || read_size > extent) {
    free_pages_range(extent, base);
    return EFI_LOAD_ERROR;
  }
  *disk = {base, static_cast<uint32_t>(read_size), extent};

  log_message(EFI_LOG_INFO "Loaded initrd from TARNU_EFI_INITRD_MEDIA_GUID device path\n");
  if (disk->size != 0 &&
      tpm_log_tagged_data(reinterpret_cast<const void*>(static_cast<uintptr_t>(base)),
                          disk->size, TAGGED_EVENT_INITRD) == EFI_SUCCESS) {
    log_message(EFI_LOG_INFO "Measured initrd data into PCR 9\n");
  }
  return EFI_SUCCESS;
}

// The "initrd=" files, in the file loader's buffer; no measurement.
EFI_STATUS load_from_files(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                           uint32_t highest_address, ramdisk* disk) {
  uint32_t base = 0;
  uint32_t size = 0;
  EFI_STATUS status = load_files_named_by_option(loaded_image, INITRD_OPTION, INITRD_OPTION_SIZE,
                                                 highest_address, &base, &size);
  if (status != EFI_SUCCESS) {
    return status;
  }
  *disk = {base, size, size};
  log_message(EFI_LOG_INFO "Loaded initrd from command line option\n");
  return EFI_SUCCESS;
}

// Installs the table; on failure nothing of the ramdisk stays allocated.
EFI_STATUS publish_initrd(const ramdisk& disk) {
  EFI_BOOT_SERVICES* boot_services = firmware_system_table->BootServices;
  initrd_table* table = nullptr;
  EFI_STATUS status = boot_services->AllocatePool(EfiLoaderData, sizeof(initrd_table),
                                                  reinterpret_cast<void**>(&table));
  if (status != EFI_SUCCESS) {
    free_pages_range(disk.extent, disk.base);
    return status;
  }
  table->base = disk.base;
  table->size = disk.size;
  status = boot_services->InstallConfigurationTable(
      const_cast<EFI_GUID*>(&TARNU_EFI_INITRD_MEDIA_GUID), table);
  if (status != EFI_SUCCESS) {
    boot_services->FreePool(table);
    free_pages_range(disk.extent, disk.base);
  }
  return status;
}

}  // namespace

EFI_STATUS acquire_initrd(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                          uint32_t highest_address) {
  if (opt_noinitrd) {
    return EFI_SUCCESS;
  }
  ramdisk disk;
  EFI_STATUS status = load_from_device(highest_address, &disk);
  if (status == EFI_NOT_FOUND) {
    status = load_from_files(loaded_image, highest_address, &disk);
    // No "initrd=" option, only empty files, or no way to read files.
    if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED) {
      return EFI_SUCCESS;
    }
  }
  if (status == EFI_SUCCESS) {
    status = publish_initrd(disk);
  }
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status_for_log(status));
  }
  return status;
}
