/*
 * Serves AllocatePages and FreePages from mmap and defines allocate_pages_below and
 * free_pages_range on top of the firmware's services. use_low_pages puts the two replacements into
 * the boot services; the runs map then links allocation, release and the final cleanup. Both
 * replacements record a call before anything can refuse it.
 */
#include "page_allocation_stand_in.h"

#include <sys/mman.h>

#include <map>

#include "efi/efi_system_table.h"
#include "efi/page_allocation.h"

namespace stand_in {
namespace {

std::map<uint64_t, uint64_t> runs;  // address -> pages

uint64_t value_of(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// MAP_32BIT asks Linux on x86-64 for an address in the low 2 GiB. Where it is not defined the
// kernel chooses freely, and low_allocate_pages checks the result.
void* map_low(size_t bytes) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
  flags |= MAP_32BIT;
#endif
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

EFI_STATUS EFIAPI low_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                     UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
  auto& fw = fake_firmware::firmware::current();
  fw.record("AllocatePages", {type, memory_type, pages, value_of(memory)});
  EFI_STATUS status;
  // A scripted status is taken first; the short circuit then leaves a pending refused allocation
  // for a later call.
  if (fw.take_scripted("AllocatePages", &status) || fw.take_refused_allocation(&status)) {
    return status;
  }
  if (pages == 0 || memory == nullptr || type != AllocateMaxAddress) {
    return EFI_INVALID_PARAMETER;
  }
  void* block = map_low(pages * EFI_PAGE_SIZE);
  uint64_t address = value_of(block);
  // The last byte is compared, so a run may end exactly on the limit: two pages at 0x40000000 end
  // at 0x40001fff.
  if (block == nullptr || address + pages * EFI_PAGE_SIZE - 1 > *memory) {
    if (block != nullptr) {
      munmap(block, pages * EFI_PAGE_SIZE);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  *memory = address;
  runs[address] = pages;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI low_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  auto& fw = fake_firmware::firmware::current();
  fw.record("FreePages", {memory, pages});
  EFI_STATUS status;
  if (fw.take_scripted("FreePages", &status)) {
    return status;
  }
  auto found = runs.find(memory);
  // A run is freed whole or not at all.
  if (found == runs.end() || found->second != pages) {
    return EFI_NOT_FOUND;
  }
  munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(memory)), pages * EFI_PAGE_SIZE);
  runs.erase(found);
  return EFI_SUCCESS;
}

}  // namespace

void use_low_pages(fake_firmware::firmware& fw) {
  fw.boot_services()->AllocatePages = low_allocate_pages;
  fw.boot_services()->FreePages = low_free_pages;
}

int low_page_runs_in_use() { return static_cast<int>(runs.size()); }

void release_low_pages() {
  for (const auto& run : runs) {
    munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(run.first)), run.second * EFI_PAGE_SIZE);
  }
  runs.clear();
}

}  // namespace stand_in

EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* address, uint32_t highest_address) {
  uint32_t pages = (size + 4095) >> 12;
  // 0x60000000 + 1 is cut to 0x60000000, and less 1 gives 0x5fffffff. For 0xffffffff the sum wraps
  // to 0 and the subtraction wraps back to 0xffffffff.
  uint32_t limit = ((highest_address + 1) & ~uint32_t{0xfff}) - 1;
  EFI_PHYSICAL_ADDRESS memory = limit;
  EFI_STATUS status = firmware_system_table->BootServices->AllocatePages(
      AllocateMaxAddress, EfiLoaderData, pages, &memory);
  if (status == EFI_SUCCESS) {
    *address = static_cast<uint32_t>(memory);
  }
  return status;
}

EFI_STATUS free_pages_range(uint32_t size, uint32_t address) {
  // Without this exit size - 1 would wrap and ask for 0x100000 pages to be freed.
  if (size == 0) {
    return EFI_SUCCESS;
  }
  return firmware_system_table->BootServices->FreePages(address, ((size - 1) >> 12) + 1);
}
