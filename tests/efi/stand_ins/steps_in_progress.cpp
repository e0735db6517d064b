// Weak stand-ins, for the tests and fuzzers, of EFI stub steps that the
// device-tree step calls and that are not in the tree yet: the configuration
// table lookup, the memory-map record with the exit from boot services, and
// the runtime virtual map. Each follows the step's design, so that the tests
// hold for the real step too; a real step replaces its stand-in as soon as it
// lands (the tests link this library after the stub's), and this file goes
// when the last of them has.
#include <libfdt.h>
#include <string.h>

#include "efi/efi_system_table.h"
#include "efi/entry.h"
#include "efi/memory_map.h"
#include "efi/options.h"
#include "efi/runtime_map.h"

#define STAND_IN __attribute__((weak))

STAND_IN void* lookup_configuration_table(EFI_GUID guid) {
  const EFI_CONFIGURATION_TABLE* tables = firmware_system_table->ConfigurationTable;
  for (UINTN i = 0; i < firmware_system_table->NumberOfTableEntries; ++i) {
    if (memcmp(&tables[i].VendorGuid, &guid, sizeof(guid)) == 0) {
      return tables[i].VendorTable;
    }
  }
  return nullptr;
}

namespace {
EFI_STATUS fill_record(memory_map_record* record) {
  record->map_size = record->capacity;
  return firmware_system_table->BootServices->GetMemoryMap(
      &record->map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(memory_map_descriptors(record)),
      &record->map_key, &record->desc_size, &record->desc_ver);
}

void remove_record(memory_map_record* record) {
  EFI_GUID guid = memory_map_record_guid;
  firmware_system_table->BootServices->InstallConfigurationTable(&guid, nullptr);
  firmware_system_table->BootServices->FreePool(record);
}

void put_be(uint8_t* bytes, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
  }
}
}  // namespace

STAND_IN EFI_STATUS fetch_memory_map_record(memory_map_record** out, int install) {
  EFI_BOOT_SERVICES* boot_services = firmware_system_table->BootServices;
  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  if (boot_services->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version) !=
      EFI_BUFFER_TOO_SMALL) {
    return EFI_LOAD_ERROR;
  }
  UINTN capacity = size + 32 * descriptor_size;
  memory_map_record* record = nullptr;
  EFI_STATUS status =
      boot_services->AllocatePool(install ? EfiACPIReclaimMemory : EfiLoaderData, capacity + 24,
                                  reinterpret_cast<void**>(&record));
  if (status != EFI_SUCCESS) {
    return status;
  }
  EFI_GUID guid = memory_map_record_guid;
  if (install && (status = boot_services->InstallConfigurationTable(&guid, record)) != EFI_SUCCESS) {
    boot_services->FreePool(record);
    return status;
  }
  record->capacity = capacity;
  status = fill_record(record);
  if (status != EFI_SUCCESS) {
    if (install) {
      remove_record(record);
    } else {
      boot_services->FreePool(record);
    }
    return status;
  }
  *out = record;
  return EFI_SUCCESS;
}

STAND_IN EFI_STATUS finish_boot_services(EFI_HANDLE image, exit_context* context,
                                         exit_callback callback) {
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
  if ((status = fill_record(record)) != EFI_SUCCESS ||
      (status = callback(record, context)) != EFI_SUCCESS) {
    return status;
  }
  return boot_services->ExitBootServices(image, record->map_key);
}

STAND_IN EFI_STATUS allocate_runtime_map_buffer(void** runtime_map, UINTN* descriptor_size,
                                                uint32_t* descriptor_version) {
  UINTN size = 0, key = 0;
  if (firmware_system_table->BootServices->GetMemoryMap(&size, nullptr, &key, descriptor_size,
                                                        descriptor_version) !=
      EFI_BUFFER_TOO_SMALL) {
    return EFI_LOAD_ERROR;
  }
  return firmware_system_table->BootServices->AllocatePool(EfiLoaderData, size, runtime_map);
}

STAND_IN void assign_runtime_virtual_addresses(void* descriptors, uint32_t map_size,
                                               uint32_t descriptor_size, void* runtime_map,
                                               uint32_t* count) {
  *count = 0;
  uint64_t base = RUNTIME_VIRTUAL_BASE;
  for (uint32_t offset = 0; offset < map_size; offset += descriptor_size) {
    auto* descriptor =
        reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(static_cast<uint8_t*>(descriptors) + offset);
    if ((descriptor->Attribute & EFI_MEMORY_RUNTIME) == 0) {
      continue;
    }
    descriptor->VirtualStart = descriptor->PhysicalStart;
    if (opt_novamap) {
      continue;
    }
    uint64_t size = descriptor->NumberOfPages * 4096;
    uint64_t lead = descriptor->PhysicalStart & 0xffff;
    uint64_t alignment =
        (descriptor->PhysicalStart % 0x200000 == 0 && size + lead >= 0x200000) ? 0x200000 : 0x10000;
    base = ((base - 1) | (alignment - 1)) + 1;
    descriptor->VirtualStart = base + lead;
    base += size + lead;
    memcpy(static_cast<uint8_t*>(runtime_map) + *count * descriptor_size, descriptor,
           descriptor_size);
    *count += 1;
  }
}

STAND_IN EFI_STATUS publish_final_memory_map(memory_map_record* record, exit_context* context) {
  context->memory_map = record;
  assign_runtime_virtual_addresses(memory_map_descriptors(record), record->map_size,
                                   record->desc_size, context->runtime_map,
                                   &context->runtime_count);
  int chosen = fdt_path_offset(context->tree, "/chosen");
  if (chosen < 0) {
    return EFI_LOAD_ERROR;
  }
  uint8_t start[8], size[4], descriptor_size[4], version[4];
  put_be(start, reinterpret_cast<uintptr_t>(memory_map_descriptors(record)) & 0xffffffff, 8);
  put_be(size, record->map_size, 4);
  put_be(descriptor_size, record->desc_size, 4);
  put_be(version, record->desc_ver, 4);
  if (fdt_setprop_inplace(context->tree, chosen, "tarnu,uefi-mmap-start", start, 8) != 0 ||
      fdt_setprop_inplace(context->tree, chosen, "tarnu,uefi-mmap-size", size, 4) != 0 ||
      fdt_setprop_inplace(context->tree, chosen, "tarnu,uefi-mmap-desc-size", descriptor_size, 4) !=
          0 ||
      fdt_setprop_inplace(context->tree, chosen, "tarnu,uefi-mmap-desc-ver", version, 4) != 0) {
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}
