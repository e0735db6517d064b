// The firmware's memory map in a record of the stub's own, and the exit from
// boot services with one retry on a stale map key.
#pragma once

#include <stdint.h>

#include "efi/uefi/memory.h"
#include "efi/uefi/system_table.h"
#include "efi/uefi/types.h"

// memory_map_record_guid: 800f683f-d08b-423a-a293-965c3c6fe2b4.
constexpr EFI_GUID memory_map_record_guid = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

// One pool block: this head, then `capacity` bytes of descriptors as the
// firmware writes them, desc_size apart (map_size never exceeds capacity and
// desc_size is never below the structure's size once a fill succeeded). Installed for the kernel as a
// configuration table (EfiACPIReclaimMemory) when it is the exit's record.
struct memory_map_record {
  UINTN map_size;   // bytes written by the last GetMemoryMap; the capacity before each fill
  UINTN desc_size;  // the firmware's descriptor stride
  UINT32 desc_ver;
  UINTN map_key;
  UINTN capacity;   // bytes available for descriptors
  UINT32 reserved;
};
EFI_LAYOUT_SIZE(memory_map_record, 24);
EFI_LAYOUT_OFFSET(memory_map_record, desc_size, 4);
EFI_LAYOUT_OFFSET(memory_map_record, desc_ver, 8);
EFI_LAYOUT_OFFSET(memory_map_record, map_key, 12);
EFI_LAYOUT_OFFSET(memory_map_record, capacity, 16);

// The first descriptor, directly after the head (24 bytes on 32-bit ARM; the
// host tests' head is wider).
inline uint8_t* memory_map_descriptors(memory_map_record* record) {
  return reinterpret_cast<uint8_t*>(record + 1);
}

// What the exit's callback works on (in memory only; the device-tree step
// owns it).
struct exit_context {
  memory_map_record* memory_map;  // the exit's record; set by the callback
  void* runtime_map;              // the runtime map buffer; set before the exit
  uint32_t runtime_map_size;      // bytes that runtime_map holds; set before the exit
  uint32_t runtime_count;         // descriptors in runtime_map; set by the callback
  void* tree;                     // the device tree that the callback edits
};

// Called with a freshly filled record before each ExitBootServices; it must
// allocate nothing and call no boot service, so that map_key stays valid.
typedef EFI_STATUS (*exit_callback)(memory_map_record* record, exit_context* context);

// Asks the firmware, with no buffer, for the map's size, descriptor stride and
// version. EFI_LOAD_ERROR unless it answers EFI_BUFFER_TOO_SMALL with 32-bit
// sizes. UEFI promises only the size with that status: a stride below the
// structure's (one left as it was, say) is taken as the structure's, enough
// to size room; the fill reports the stride and version that count.
// Always inlined: each of its two callers is smaller with the probe in it.
[[gnu::always_inline]] inline EFI_STATUS probe_memory_map(UINTN* size, UINTN* descriptor_size,
                                                          UINT32* descriptor_version) {
  UINTN key = 0;
  if (firmware_system_table->BootServices->GetMemoryMap(size, nullptr, &key, descriptor_size,
                                                        descriptor_version) !=
          EFI_BUFFER_TOO_SMALL ||
      *size > UINT32_MAX || *descriptor_size > UINT32_MAX) {
    return EFI_LOAD_ERROR;
  }
  if (*descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    *descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR);
  }
  return EFI_SUCCESS;
}
// Fills a new record (room for 32 descriptors more than the probe found);
// with install != 0 it is installed as a configuration table first.
// record is written only on success.
EFI_STATUS fetch_memory_map_record(memory_map_record** record, int install);
// Quiesces PCI when asked, fetches and installs the final map, runs the
// callback and leaves boot services; 0 means boot services are gone.
EFI_STATUS finish_boot_services(EFI_HANDLE image, exit_context* context, exit_callback callback);
