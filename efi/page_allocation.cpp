#include "efi/page_allocation.h"

#include "efi/efi_memory.h"
#include "efi/efi_system_table.h"

namespace {
// Sizes above this would round up past 4 GiB, to no page at all in 32 bits.
constexpr uint32_t LARGEST_PAGE_ROUNDED_SIZE = 0xfffff000;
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
