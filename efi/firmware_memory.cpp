#include "efi/firmware_memory.h"

#include "efi/memory_descriptor.h"
#include "efi/memory_map.h"
#include "efi/uefi/system_table.h"

namespace {

constexpr uint32_t type_bit(uint32_t type) { return type < 32 ? 1u << type : 0; }

// The types of what the firmware allocates for itself, and reserved memory,
// where an earlier boot stage may have kept such records.
constexpr uint32_t FIRMWARE_TYPES =
    type_bit(EfiReservedMemoryType) | type_bit(EfiBootServicesCode) |
    type_bit(EfiBootServicesData) | type_bit(EfiRuntimeServicesCode) |
    type_bit(EfiRuntimeServicesData) | type_bit(EfiACPIReclaimMemory) |
    type_bit(EfiACPIMemoryNVS);

// Descriptors of 4 GiB or more reach past every 32-bit address; capping
// their length keeps the end from wrapping.
constexpr uint64_t LARGEST_COUNTED_PAGES = uint64_t{1} << 20;

}  // namespace

bool range_in_firmware_memory(uint64_t start, uint64_t end) {
  memory_map_record* map = nullptr;
  if (fetch_memory_map_record(&map, 0) != EFI_SUCCESS) {
    return false;
  }
  // The map is unsorted: each pass looks for the descriptor that holds the
  // next byte of the range.
  bool covered = true;
  while (covered && start < end) {
    covered = for_each_memory_descriptor(map, [&](uint8_t* place) {
      EFI_MEMORY_DESCRIPTOR descriptor = read_memory_descriptor(place);
      if ((FIRMWARE_TYPES & type_bit(descriptor.Type)) == 0 || start < descriptor.PhysicalStart) {
        return false;
      }
      uint64_t pages = descriptor.NumberOfPages < LARGEST_COUNTED_PAGES ? descriptor.NumberOfPages
                                                                        : LARGEST_COUNTED_PAGES;
      uint64_t descriptor_end = descriptor.PhysicalStart + (pages << EFI_PAGE_SHIFT);
      if (start >= descriptor_end) {
        return false;
      }
      start = descriptor_end;
      return true;
    });
  }
  firmware_system_table->BootServices->FreePool(map);
  return covered;
}
