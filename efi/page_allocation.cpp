#include "efi/page_allocation.h"

#include "efi/memory_descriptor.h"
#include "efi/memory_map.h"
#include "efi/uefi/memory.h"
#include "efi/uefi/system_table.h"

namespace {
// Sizes above this would round up past 4 GiB, to no page at all in 32 bits.
constexpr uint32_t LARGEST_PAGE_ROUNDED_SIZE = 0xfffff000;
constexpr uint64_t FOUR_GIB = 0x100000000ull;

// Where a range of rounded bytes at the alignment would start in this
// descriptor, at or above minimum. Only ranges that lie wholly below 4 GiB
// count: the stub's addresses are 32-bit values.
bool fit_in_descriptor(const EFI_MEMORY_DESCRIPTOR& descriptor, uint64_t rounded,
                       uint64_t alignment, uint64_t minimum, uint64_t* start) {
  if (descriptor.Type != EfiConventionalMemory ||
      (descriptor.Attribute & EFI_MEMORY_HOT_PLUGGABLE) != 0 ||
      descriptor.NumberOfPages < (rounded >> EFI_PAGE_SHIFT) ||
      descriptor.PhysicalStart >= FOUR_GIB) {
    return false;
  }
  uint64_t candidate = descriptor.PhysicalStart > minimum ? descriptor.PhysicalStart : minimum;
  candidate = ((candidate - 1) | (alignment - 1)) + 1;
  // A page count of 4 GiB or more reaches past every candidate; capping it
  // keeps the sum from wrapping.
  uint64_t range_bytes = descriptor.NumberOfPages >= (FOUR_GIB >> EFI_PAGE_SHIFT)
                             ? FOUR_GIB
                             : descriptor.NumberOfPages << EFI_PAGE_SHIFT;
  uint64_t end = candidate + rounded;
  if (end > FOUR_GIB || end > descriptor.PhysicalStart + range_bytes) {
    return false;
  }
  *start = candidate;
  return true;
}
}  // namespace

EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* address, uint32_t highest_address) {
  // Below the end of the first page no whole page fits; the limit below
  // would wrap round to 4 GiB.
  if (size > LARGEST_PAGE_ROUNDED_SIZE ||
      (highest_address != UINT32_MAX && highest_address < EFI_PAGE_SIZE - 1)) {
    return EFI_OUT_OF_RESOURCES;
  }
  uint32_t pages = (size + EFI_PAGE_SIZE - 1) >> EFI_PAGE_SHIFT;
  // The last byte of the last whole page at or below the highest address.
  uint32_t limit = ((highest_address + 1) & ~uint32_t(EFI_PAGE_SIZE - 1)) - 1;
  EFI_PHYSICAL_ADDRESS memory = limit;
  EFI_STATUS status = firmware_system_table->BootServices->AllocatePages(
      AllocateMaxAddress, EfiLoaderData, pages, &memory);
  if (status == EFI_SUCCESS) {
    *address = static_cast<uint32_t>(memory);
  }
  return status;
}

EFI_STATUS free_pages_range(uint32_t size, uint32_t address) {
  if (size == 0) {
    return EFI_SUCCESS;
  }
  uint32_t pages = ((size - 1) >> EFI_PAGE_SHIFT) + 1;
  return firmware_system_table->BootServices->FreePages(address, pages);
}

EFI_STATUS allocate_first_fit_above(uint32_t size, uint32_t alignment, uint32_t* address,
                                    uint32_t minimum_address) {
  memory_map_record* map = nullptr;
  EFI_STATUS status = fetch_memory_map_record(&map, 0);
  if (status != EFI_SUCCESS) {
    return status;
  }
  uint64_t rounded = (uint64_t(size) + EFI_PAGE_SIZE - 1) & ~uint64_t(EFI_PAGE_SIZE - 1);
  uint64_t pages = rounded >> EFI_PAGE_SHIFT;
  if (alignment < EFI_PAGE_SIZE) {
    alignment = EFI_PAGE_SIZE;
  }

  // The firmware's own order: the map is not sorted.
  EFI_BOOT_SERVICES* boot_services = firmware_system_table->BootServices;
  bool placed = for_each_memory_descriptor(map, [&](uint8_t* place) {
    uint64_t start = 0;
    if (!fit_in_descriptor(read_memory_descriptor(place), rounded, alignment, minimum_address,
                           &start)) {
      return false;
    }
    EFI_PHYSICAL_ADDRESS memory = start;
    if (boot_services->AllocatePages(AllocateAddress, EfiLoaderData, pages, &memory) !=
        EFI_SUCCESS) {
      return false;
    }
    *address = static_cast<uint32_t>(start);
    return true;
  });
  boot_services->FreePool(map);
  return placed ? EFI_SUCCESS : EFI_NOT_FOUND;
}
