// The fake firmware's physical memory: a page-granular space below 4 GiB, the
// memory map built from it, ExitBootServices with the exited state that
// follows, and SetVirtualAddressMap.
//
// The space is a list of ranges in map order (GetMemoryMap returns them in
// that order, unsorted when the test made them so). Ranges inside the arena, a
// lazily backed mapping below 4 GiB, are real memory; ranges elsewhere are
// bookkeeping only and are never handed out by AllocateAnyPages or
// AllocateMaxAddress, so nothing the stub writes lands outside the arena.
// AllocatePages carves EfiLoaderData (or the asked type) out of conventional
// ranges in place, FreePages turns any part of what it handed out back into
// conventional memory. The map key changes on every allocation, free and
// configuration-table install.
//
// In an AddressSanitizer build the arena's free pages are poisoned: a read or
// write of a page that AllocatePages did not hand out (never, or no longer) is
// reported. Data that a firmware service writes into the caller's pages
// (write_to_pages) leaves the rest of its last page poisoned too, so that a
// read past a loaded file is reported, as on hardware it would read garbage.
//
// Call records: AllocatePages carries the value *Memory held on the call as a
// fifth argument, GetMemoryMap the value *MemoryMapSize held as a sixth.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "efi/uefi/memory.h"
#include "efi/uefi/types.h"

namespace fake_firmware {

struct memory_range {
  uint32_t type;
  uint64_t start;
  uint64_t pages;
  uint64_t attribute = EFI_MEMORY_WB;
  uint64_t virtual_start = 0;
  bool from_allocate_pages = false;  // FreePages may return it
};

// One SetVirtualAddressMap call as the firmware received it.
struct virtual_map_call {
  uint64_t map_size;
  uint64_t descriptor_size;
  uint32_t descriptor_version;
  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
  std::vector<uint8_t> bytes;  // the whole map, padding included
  EFI_STATUS status;
};

// The whole descriptors of a map of `size` bytes at a stride of descriptor_size.
std::vector<EFI_MEMORY_DESCRIPTOR> descriptors_of(const void* map, uint64_t size,
                                                  uint64_t descriptor_size);

class memory_space {
 public:
  // The arena's size; the default map is one conventional range over it.
  static constexpr uint64_t ARENA_SIZE = 96u << 20;

  memory_space();
  ~memory_space();
  memory_space(const memory_space&) = delete;
  memory_space& operator=(const memory_space&) = delete;

  // The arena: 2 MiB-aligned, below 4 GiB, readable and writable.
  uint64_t arena_base() const { return arena_base_; }
  uint64_t arena_end() const { return arena_base_ + ARENA_SIZE; }
  bool in_arena(uint64_t start, uint64_t bytes) const;
  // A firmware service's write of bytes into the caller's buffer (a file's
  // contents, a LoadFile2 image): the bytes become readable where they lie in
  // pages handed out, are copied, and the rest of their last page stays
  // unreadable until something is written there.
  void write_to_pages(void* place, const void* data, uint64_t bytes);

  // Replaces the whole map, in this order.
  void set_ranges(std::vector<memory_range> ranges);
  const std::vector<memory_range>& ranges() const { return ranges_; }
  // The range that holds address, or nullptr.
  const memory_range* range_at(uint64_t address) const;
  // Pages of a type, summed over the map.
  uint64_t pages_of_type(uint32_t type) const;

  // GetMemoryMap's stride (EDK2 uses 48, U-Boot 40) and version.
  uint64_t descriptor_size = 48;
  uint32_t descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  // Whether they are also written with EFI_BUFFER_TOO_SMALL, as EDK2 and
  // U-Boot do; UEFI promises only the size then.
  bool stride_with_too_small = true;
  // Called at the start of every GetMemoryMap, e.g. to grow the map.
  std::function<void(memory_space&)> before_get_memory_map;
  // Called inside every SetVirtualAddressMap, e.g. to change the processor's
  // registers as a firmware may while it moves its runtime services.
  std::function<void()> during_set_virtual_address_map;

  uint64_t map_key() const { return map_key_; }
  void change_map_key() { ++map_key_; }

  // After a successful ExitBootServices every boot-service, console and
  // protocol call is reported through on_call_after_exit (by default a
  // message on stderr and abort(), which fails the test at that call).
  bool exited() const { return exited_; }
  std::function<void(const std::string& service)> on_call_after_exit;
  void report_call_after_exit(const std::string& service);

  const std::vector<virtual_map_call>& virtual_map_calls() const { return virtual_map_calls_; }

  // The services.
  EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, uint64_t pages,
                            uint64_t* address);
  EFI_STATUS free_pages(uint64_t address, uint64_t pages);
  EFI_STATUS get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                            UINTN* descriptor_size_out, UINT32* version);
  EFI_STATUS exit_boot_services(UINTN key);
  EFI_STATUS set_virtual_address_map(UINTN size, UINTN descriptor_size_in, UINT32 version,
                                     EFI_MEMORY_DESCRIPTOR* map);

 private:
  bool covered_by(uint64_t start, uint64_t pages,
                  const std::function<bool(const memory_range&)>& accepts) const;
  void convert(uint64_t start, uint64_t pages, uint32_t type, bool from_allocate_pages);
  bool find_free_top_down(uint64_t pages, uint64_t end_limit, uint64_t* start) const;
  // Poisoning of [start, start + bytes), clipped to the mapping; no-ops
  // without AddressSanitizer.
  void poison(uint64_t start, uint64_t bytes) const;
  void unpoison(uint64_t start, uint64_t bytes) const;
  // The arena's free pages poisoned, every other range of it readable.
  void poison_free_pages() const;

  void* mapping_ = nullptr;
  uint64_t mapping_size_ = 0;
  uint64_t arena_base_ = 0;
  std::vector<memory_range> ranges_;
  uint64_t map_key_ = 0x1000;
  bool exited_ = false;
  bool virtual_mode_ = false;
  std::vector<virtual_map_call> virtual_map_calls_;
};

}  // namespace fake_firmware
