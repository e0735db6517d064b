/*
 * Keeps a simulated physical memory map as an ordered list of page ranges and backs one part of
 * it, the arena, with a real mapping. Allocating and freeing first check the request against the
 * list, then rewrite it through convert, adjust the poisoning of the pages and advance the map
 * key, so that the three stay in step. A refused allocation or free leaves all of them as they
 * were. A caller takes the key from get_memory_map and hands it to exit_boot_services, and only
 * after that has succeeded can set_virtual_address_map do its work.
 */
#include "fake_memory.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>

#include "low_memory.h"

namespace fake_firmware {

namespace {
constexpr uint64_t PAGE = EFI_PAGE_SIZE;
constexpr uint64_t ARENA_ALIGNMENT = 0x200000;
constexpr uint64_t FOUR_GIB = 0x100000000ull;
// Bytes of a descriptor beyond the structure, so that a copy of the whole
// stride can be told from a copy of the structure alone.
constexpr uint8_t DESCRIPTOR_PADDING = 0x5a;

uint64_t range_end(const memory_range& range) { return range.start + range.pages * PAGE; }

// Decides which types a caller may ask for. Conventional, persistent and unaccepted memory are
// refused by name, and so is every number from EfiMaxMemoryType up to 0x6fffffff.
bool valid_allocation_type(EFI_MEMORY_TYPE type) {
  if (type == EfiConventionalMemory || type == EfiPersistentMemory ||
      type == EfiUnacceptedMemoryType) {
    return false;
  }
  // OEM and OS-loader types (0x70000000 and up) are valid too.
  return type < EfiMaxMemoryType || type >= 0x70000000u;
}

}  // namespace

memory_space::memory_space() {
  // The mapping is one ARENA_ALIGNMENT larger than the arena because its start is only sure to be
  // page-aligned. Rounding up skips less than 2 MiB: a mapping at 0x10001000 gives an arena at
  // 0x10200000, with the full 96 MiB still behind it.
  mapping_size_ = ARENA_SIZE + ARENA_ALIGNMENT;
  mapping_ = map_below_4_gib(mapping_size_, "fake firmware: no arena below 4 GiB");
  uint64_t start = reinterpret_cast<uintptr_t>(mapping_);
  arena_base_ = (start + ARENA_ALIGNMENT - 1) & ~(ARENA_ALIGNMENT - 1);
  ranges_ = {{EfiConventionalMemory, arena_base_, ARENA_SIZE / PAGE}};
  // The lead and tail of the mapping around the arena stay poisoned for good.
  poison(reinterpret_cast<uintptr_t>(mapping_), mapping_size_);
  on_call_after_exit = [](const std::string& service) {
    fprintf(stderr, "fake firmware: %s called after ExitBootServices\n", service.c_str());
    abort();
  };
}

memory_space::~memory_space() {
  // The next mapping at these addresses starts readable.
  ASAN_UNPOISON_MEMORY_REGION(mapping_, mapping_size_);
  munmap(mapping_, mapping_size_);
}

bool memory_space::in_arena(uint64_t start, uint64_t bytes) const {
  // Comparing the offset with the room left avoids computing start + bytes, which could wrap. An
  // empty piece at arena_end() counts as inside.
  return start >= arena_base_ && bytes <= ARENA_SIZE && start - arena_base_ <= ARENA_SIZE - bytes;
}

void memory_space::set_ranges(std::vector<memory_range> ranges) {
  // The map key does not change here, so a test that wants an earlier key to go stale must also
  // call change_map_key. free_pages accepts these ranges only where the test set
  // from_allocate_pages.
  ranges_ = std::move(ranges);
  poison_free_pages();
}

void memory_space::poison(uint64_t start, uint64_t bytes) const {
  // Clipped to the whole mapping, while unpoison is clipped to the arena: the constructor can
  // close the edges around the arena, and an unpoison that reaches too far does not open them.
  uint64_t low = std::max<uint64_t>(start, reinterpret_cast<uintptr_t>(mapping_));
  uint64_t high = std::min<uint64_t>(start + bytes, reinterpret_cast<uintptr_t>(mapping_) + mapping_size_);
  if (low < high) {
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(static_cast<uintptr_t>(low)), high - low);
  }
}

void memory_space::unpoison(uint64_t start, uint64_t bytes) const {
  uint64_t low = std::max(start, arena_base_);
  uint64_t high = std::min(start + bytes, arena_end());
  if (low < high) {
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(static_cast<uintptr_t>(low)), high - low);
  }
}

void memory_space::poison_free_pages() const {
  // Everything is closed first and the ranges in use are opened afterwards, so the result depends
  // on the list alone and not on earlier poisoning. Page tails closed by write_to_pages become
  // readable again.
  poison(arena_base_, ARENA_SIZE);
  for (const memory_range& range : ranges_) {
    if (range.type != EfiConventionalMemory) {
      unpoison(range.start, range.pages * PAGE);
    }
  }
}

void memory_space::write_to_pages(void* place, const void* data, uint64_t bytes) {
  // Only the written bytes that lie in pages in use are opened, so under AddressSanitizer a copy
  // into a free page is reported at the memcpy. Pieces of one page must arrive in ascending order,
  // since each write closes the rest of its last page and would hide bytes written behind it
  // earlier.
  uint64_t start = reinterpret_cast<uintptr_t>(place);
  for (const memory_range& range : ranges_) {
    if (range.type != EfiConventionalMemory && start < range_end(range) &&
        range.start < start + bytes) {
      uint64_t low = std::max(start, range.start);
      unpoison(low, std::min(start + bytes, range_end(range)) - low);
    }
  }
  // An empty source may have a null data pointer, which memcpy does not accept even for zero
  // bytes.
  if (bytes != 0) {
    memcpy(place, data, bytes);
  }
  uint64_t end = start + bytes;
  // After 1000 bytes at the start of a page the other 3096 are closed. An end on a page boundary
  // has no remainder, and without the second condition the whole next page would be closed.
  if (in_arena(end, 0) && end % PAGE != 0) {
    poison(end, PAGE - end % PAGE);
  }
}

// The pointer leads into ranges_, so it must not be kept across a call that rewrites the list,
// such as an allocation, a free or set_ranges.
const memory_range* memory_space::range_at(uint64_t address) const {
  for (const memory_range& range : ranges_) {
    if (address >= range.start && address < range_end(range)) {
      return &range;
    }
  }
  return nullptr;
}

uint64_t memory_space::pages_of_type(uint32_t type) const {
  uint64_t pages = 0;
  for (const memory_range& range : ranges_) {
    if (range.type == type) {
      pages += range.pages;
    }
  }
  return pages;
}

void memory_space::report_call_after_exit(const std::string& service) {
  on_call_after_exit(service);
}

// Every page of [start, start + pages) lies in a range that accepts it.
bool memory_space::covered_by(uint64_t start, uint64_t pages,
                              const std::function<bool(const memory_range&)>& accepts) const {
  uint64_t end = start + pages * PAGE;
  // Adding up the overlaps works for a map in any order, as long as its ranges do not overlap each
  // other. Four pages spread over two accepted ranges of two pages add up to 0x4000 and pass; a
  // hole between them leaves the sum short.
  uint64_t covered = 0;
  for (const memory_range& range : ranges_) {
    uint64_t low = std::max(start, range.start);
    uint64_t high = std::min(end, range_end(range));
    if (low < high) {
      if (!accepts(range)) {
        return false;
      }
      covered += high - low;
    }
  }
  return covered == end - start;
}

// Gives [start, start + pages) a new type, splitting ranges in place so that
// the map keeps its order, then joins neighbours that have become equal.
void memory_space::convert(uint64_t start, uint64_t pages, uint32_t type,
                           bool from_allocate_pages) {
  uint64_t end = start + pages * PAGE;
  // Each range that is touched yields up to three pieces. Converting 2 pages at 0x104000 in a
  // range of 10 pages at 0x100000 leaves 4 pages before, 2 converted and 4 after. The pieces
  // inherit the attribute, so freed memory keeps what it had.
  std::vector<memory_range> result;
  for (const memory_range& range : ranges_) {
    uint64_t low = std::max(start, range.start);
    uint64_t high = std::min(end, range_end(range));
    if (low >= high) {
      result.push_back(range);
      continue;
    }
    if (range.start < low) {
      memory_range before = range;
      before.pages = (low - range.start) / PAGE;
      result.push_back(before);
    }
    memory_range middle = range;
    middle.type = type;
    middle.start = low;
    middle.pages = (high - low) / PAGE;
    middle.from_allocate_pages = from_allocate_pages;
    result.push_back(middle);
    if (high < range_end(range)) {
      memory_range after = range;
      after.start = high;
      after.pages = (range_end(range) - high) / PAGE;
      result.push_back(after);
    }
  }
  ranges_.clear();
  for (const memory_range& range : result) {
    if (!ranges_.empty()) {
      memory_range& last = ranges_.back();
      // Two allocations of one type that touch become a single descriptor, and freed pages melt
      // back into the free range around them. Ranges that differ in attribute or in
      // from_allocate_pages stay apart, because free_pages decides by that flag.
      if (range_end(last) == range.start && last.type == range.type &&
          last.attribute == range.attribute &&
          last.from_allocate_pages == range.from_allocate_pages) {
        last.pages += range.pages;
        continue;
      }
    }
    ranges_.push_back(range);
  }
}

// The highest page-aligned place for pages in a conventional range of the
// arena, ending at or below end_limit, as EDK2 allocates from the top down.
bool memory_space::find_free_top_down(uint64_t pages, uint64_t end_limit,
                                      uint64_t* start) const {
  bool found = false;
  for (const memory_range& range : ranges_) {
    // A range that reaches even partly outside the arena is skipped whole, since no real memory
    // stands behind that part.
    if (range.type != EfiConventionalMemory || (range.attribute & EFI_MEMORY_HOT_PLUGGABLE) ||
        !in_arena(range.start, range.pages * PAGE) || range.pages < pages) {
      continue;
    }
    uint64_t end = std::min(range_end(range), end_limit);
    // The limit may cut the range short or lie below it. Leaving here also keeps the subtraction
    // that follows from wrapping.
    if (end < range.start + pages * PAGE) {
      continue;
    }
    uint64_t candidate = end - pages * PAGE;
    // The map may be unsorted, so the highest candidate is known only after all ranges have been
    // seen.
    if (!found || candidate > *start) {
      *start = candidate;
      found = true;
    }
  }
  return found;
}

EFI_STATUS memory_space::allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                        uint64_t pages, uint64_t* address) {
  // The upper bound of 0x100000 pages also keeps pages * PAGE from overflowing in the sums below.
  if (type >= MaxAllocateType || !valid_allocation_type(memory_type) || address == nullptr ||
      pages == 0 || pages > FOUR_GIB / PAGE) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t start = 0;
  if (type == AllocateAddress) {
    start = *address;
    // A fixed address may lie in a conventional range outside the arena. The allocation then
    // succeeds as bookkeeping only.
    if ((start & (PAGE - 1)) != 0 || start + pages * PAGE < start ||
        !covered_by(start, pages, [](const memory_range& range) {
          return range.type == EfiConventionalMemory;
        })) {
      return EFI_NOT_FOUND;
    }
  } else {
    // The limit is the highest byte address that the range may reach.
    uint64_t end_limit = type == AllocateMaxAddress ? ((*address + 1) & ~(PAGE - 1)) : FOUR_GIB;
    // Adding 1 to a limit of 0xffffffff gives 4 GiB, and 0x12345ffe rounds down to 0x12345000
    // because its last page is incomplete. UINT64_MAX would wrap to 0 and leave no room at all, so
    // it counts as no limit.
    if (type == AllocateMaxAddress && *address == UINT64_MAX) {
      end_limit = FOUR_GIB;
    }
    if (!find_free_top_down(pages, end_limit, &start)) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  convert(start, pages, memory_type, true);
  // The pages are not cleared: memory that is handed out again still holds its earlier contents.
  unpoison(start, pages * PAGE);
  *address = start;
  change_map_key();
  return EFI_SUCCESS;
}

EFI_STATUS memory_space::free_pages(uint64_t address, uint64_t pages) {
  if ((address & (PAGE - 1)) != 0 || pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The flag is checked per range and not per allocation, so a caller may free part of an
  // allocation or several adjoining ones at once. Freeing clears the flag, which makes a second
  // free of the same pages fail.
  if (address + pages * PAGE < address ||
      !covered_by(address, pages,
                  [](const memory_range& range) { return range.from_allocate_pages; })) {
    return EFI_NOT_FOUND;
  }
  convert(address, pages, EfiConventionalMemory, false);
  poison(address, pages * PAGE);
  change_map_key();
  return EFI_SUCCESS;
}

EFI_STATUS memory_space::get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                        UINTN* descriptor_size_out, UINT32* version) {
  // Runs before the needed size is computed, so ranges added by the hook already count in this
  // call.
  if (before_get_memory_map) {
    before_get_memory_map(*this);
  }
  if (size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t needed = ranges_.size() * descriptor_size;
  // The size is judged before the map pointer, so the usual first query with size 0 and a null map
  // gets EFI_BUFFER_TOO_SMALL and the needed size. The key is written only on success.
  bool too_small = *size < needed;
  if (!too_small || stride_with_too_small) {
    if (descriptor_size_out != nullptr) {
      *descriptor_size_out = descriptor_size;
    }
    if (version != nullptr) {
      *version = descriptor_version;
    }
  }
  if (too_small) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t* place = reinterpret_cast<uint8_t*>(map);
  for (const memory_range& range : ranges_) {
    EFI_MEMORY_DESCRIPTOR descriptor{};
    descriptor.Type = range.type;
    descriptor.PhysicalStart = range.start;
    descriptor.VirtualStart = range.virtual_start;
    descriptor.NumberOfPages = range.pages;
    descriptor.Attribute = range.attribute;
    // With a stride of 48 and a structure of 40 bytes, the last 8 bytes of each entry keep the
    // padding value.
    memset(place, DESCRIPTOR_PADDING, descriptor_size);
    memcpy(place, &descriptor, std::min<uint64_t>(sizeof(descriptor), descriptor_size));
    place += descriptor_size;
  }
  *size = needed;
  if (key != nullptr) {
    *key = map_key_;
  }
  return EFI_SUCCESS;
}

std::vector<EFI_MEMORY_DESCRIPTOR> descriptors_of(const void* map, uint64_t size,
                                                  uint64_t descriptor_size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(map);
  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
  // A rest smaller than one stride is ignored: 100 bytes at a stride of 48 give two descriptors.
  // The stride must be at least the structure's size, which set_virtual_address_map checks before
  // it calls this.
  for (uint64_t offset = 0; offset + descriptor_size <= size; offset += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR descriptor;
    memcpy(&descriptor, bytes + offset, sizeof(descriptor));
    descriptors.push_back(descriptor);
  }
  return descriptors;
}

EFI_STATUS memory_space::exit_boot_services(UINTN key) {
  // Any change of the key since the caller's last get_memory_map ends here without exiting, and
  // the caller can fetch the map again and retry.
  if (key != map_key_) {
    return EFI_INVALID_PARAMETER;
  }
  exited_ = true;
  return EFI_SUCCESS;
}

EFI_STATUS memory_space::set_virtual_address_map(UINTN size, UINTN descriptor_size_in,
                                                 UINT32 version, EFI_MEMORY_DESCRIPTOR* map) {
  if (during_set_virtual_address_map) {
    during_set_virtual_address_map();
  }
  // Starts with no descriptors and no bytes, so a call refused for its state or its arguments is
  // recorded with only its numbers and its status.
  virtual_map_call call{size, descriptor_size_in, version, {}, {}, EFI_SUCCESS};
  if (!exited_ || virtual_mode_) {
    call.status = EFI_UNSUPPORTED;
  } else if (version != descriptor_version || descriptor_size_in < sizeof(EFI_MEMORY_DESCRIPTOR) ||
             map == nullptr) {
    call.status = EFI_INVALID_PARAMETER;
  } else {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(map);
    call.bytes.assign(bytes, bytes + size);
    call.descriptors = descriptors_of(map, size, descriptor_size_in);
    // Every runtime range needs its virtual address, as EDK2 demands.
    for (memory_range& range : ranges_) {
      if ((range.attribute & EFI_MEMORY_RUNTIME) == 0) {
        continue;
      }
      // Start and page count must both match, so a descriptor that covers only part of a runtime
      // range does not count. All ranges are checked before any address is stored; a failure
      // therefore changes nothing, and another call may still succeed.
      auto mapped = std::find_if(call.descriptors.begin(), call.descriptors.end(),
                                 [&](const EFI_MEMORY_DESCRIPTOR& descriptor) {
                                   return descriptor.PhysicalStart == range.start &&
                                          descriptor.NumberOfPages == range.pages;
                                 });
      if (mapped == call.descriptors.end()) {
        call.status = EFI_NO_MAPPING;
        break;
      }
    }
    if (call.status == EFI_SUCCESS) {
      for (memory_range& range : ranges_) {
        for (const EFI_MEMORY_DESCRIPTOR& descriptor : call.descriptors) {
          if ((range.attribute & EFI_MEMORY_RUNTIME) && descriptor.PhysicalStart == range.start) {
            range.virtual_start = descriptor.VirtualStart;
          }
        }
      }
      // From here on further calls get EFI_UNSUPPORTED, as the switch can be made once.
      virtual_mode_ = true;
    }
  }
  virtual_map_calls_.push_back(call);
  return call.status;
}

}  // namespace fake_firmware
