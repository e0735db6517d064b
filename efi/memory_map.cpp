#include "efi/memory_map.h"

#include "efi/options.h"
#include "efi/pci_quiesce.h"
#include "efi/uefi/system_table.h"

namespace {
// Room for this many descriptors more than the probe found: the record's own
// allocation, and whatever else happens before the fill, add some.
constexpr uint32_t SPARE_DESCRIPTORS = 32;

EFI_STATUS install_record(memory_map_record* record) {
  EFI_GUID guid = memory_map_record_guid;
  return firmware_system_table->BootServices->InstallConfigurationTable(&guid, record);
}

void remove_record(memory_map_record* record) {
  EFI_GUID guid = memory_map_record_guid;
  EFI_BOOT_SERVICES* boot_services = firmware_system_table->BootServices;
  boot_services->InstallConfigurationTable(&guid, nullptr);
  boot_services->FreePool(record);
}

// Every walk of the map steps by desc_size over map_size bytes; a map that
// claims more bytes than the record holds, or descriptors smaller than the
// structure, would make those walks read past the record.
EFI_STATUS fill_record(memory_map_record* record) {
  record->map_size = record->capacity;
  EFI_STATUS status = firmware_system_table->BootServices->GetMemoryMap(
      &record->map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(memory_map_descriptors(record)),
      &record->map_key, &record->desc_size, &record->desc_ver);
  if (status == EFI_SUCCESS && (record->map_size > record->capacity ||
                                record->desc_size < sizeof(EFI_MEMORY_DESCRIPTOR))) {
    return EFI_LOAD_ERROR;
  }
  return status;
}
}  // namespace

EFI_STATUS fetch_memory_map_record(memory_map_record** record_out, int install) {
  EFI_BOOT_SERVICES* boot_services = firmware_system_table->BootServices;
  UINTN size = 0, descriptor_size = 0;
  UINT32 version = 0;
  if (probe_memory_map(&size, &descriptor_size, &version) != EFI_SUCCESS) {
    return EFI_LOAD_ERROR;
  }
  // The capacity and the block's size must stay 32-bit values.
  uint64_t capacity = uint64_t(size) + uint64_t(SPARE_DESCRIPTORS) * descriptor_size;
  if (capacity > UINT32_MAX - sizeof(memory_map_record)) {
    return EFI_LOAD_ERROR;
  }

  memory_map_record* record = nullptr;
  EFI_STATUS status = boot_services->AllocatePool(
      install ? EfiACPIReclaimMemory : EfiLoaderData,
      static_cast<UINTN>(capacity) + sizeof(memory_map_record), reinterpret_cast<void**>(&record));
  if (status != EFI_SUCCESS) {
    return status;
  }
  if (install) {
    status = install_record(record);
    if (status != EFI_SUCCESS) {
      boot_services->FreePool(record);
      return status;
    }
  }
  record->capacity = static_cast<UINTN>(capacity);
  status = fill_record(record);
  if (status != EFI_SUCCESS) {
    if (install) {
      remove_record(record);
    } else {
      boot_services->FreePool(record);
    }
    return status;
  }
  *record_out = record;
  return EFI_SUCCESS;
}

EFI_STATUS finish_boot_services(EFI_HANDLE image, exit_context* context, exit_callback callback) {
  if (opt_disable_pci_dma) {
    quiesce_pci_bridges();
  }
  memory_map_record* record = nullptr;
  EFI_STATUS status = fetch_memory_map_record(&record, 1);
  if (status != EFI_SUCCESS) {
    return status;
  }
  status = callback(record, context);
  if (status != EFI_SUCCESS) {
    remove_record(record);
    return status;
  }
  EFI_BOOT_SERVICES* boot_services = firmware_system_table->BootServices;
  status = boot_services->ExitBootServices(image, record->map_key);
  if (status != EFI_INVALID_PARAMETER) {
    return status;
  }

  // A stale key: the map changed since the fill. The record is refilled in
  // place, so that nothing is allocated between this map and the exit.
  status = fill_record(record);
  if (status != EFI_SUCCESS) {
    return status;
  }
  status = callback(record, context);
  if (status != EFI_SUCCESS) {
    return status;
  }
  return boot_services->ExitBootServices(image, record->map_key);
}
