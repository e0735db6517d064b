// The fake firmware's physical memory, memory map, exit and virtual map: the
// behaviour that the stub's memory tests rely on.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <string.h>

#include "test_support.h"

namespace {

using fake_firmware::memory_range;
constexpr uint64_t PAGE = EFI_PAGE_SIZE;

// Shortcuts to the fixture's memory. Tests state addresses relative to base(), as the arena's
// place is not fixed.
class fake_memory : public efi_test {
 protected:
  fake_firmware::memory_space& space() { return firmware.memory(); }
  EFI_BOOT_SERVICES* bs() { return firmware.boot_services(); }
  uint64_t base() { return space().arena_base(); }

  // Reads the map as a caller of the service does: a probe with no room yields the size, then a
  // second call fills a buffer of that size. This holds because nothing changes the firmware's
  // memory in between; the vector comes from the host's heap. The key is handed back only when
  // asked for. The checks are EXPECT, since ASSERT cannot be used in a function that returns a
  // value.
  std::vector<EFI_MEMORY_DESCRIPTOR> read_map(UINTN* key = nullptr) {
    UINTN size = 0, descriptor_size = 0, map_key = 0;
    UINT32 version = 0;
    EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &map_key, &descriptor_size, &version),
              EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> buffer(size);
    EXPECT_EQ(bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()),
                                 &map_key, &descriptor_size, &version),
              EFI_SUCCESS);
    if (key != nullptr) {
      *key = map_key;
    }
    return fake_firmware::descriptors_of(buffer.data(), size, descriptor_size);
  }
};

}  // namespace

TEST_F(fake_memory, arena_lies_below_4_gib_and_is_writable) {
  EXPECT_EQ(base() % 0x200000, 0u);
  // arena_end() is exclusive, so it may equal 4 GiB.
  EXPECT_LE(space().arena_end(), 0x100000000ull);
  // Its first and last pages, once handed out.
  for (uint64_t address : {base(), space().arena_end() - PAGE}) {
    // A copy, because allocate_pages takes the address by pointer, for input and output.
    uint64_t page = address;
    // The pages must be allocated before the memset, as free pages are poisoned in an
    // AddressSanitizer build.
    ASSERT_EQ(space().allocate_pages(AllocateAddress, EfiLoaderData, 1, &page), EFI_SUCCESS);
    memset(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), 0xaa, PAGE);
  }
}

// What AddressSanitizer may read: pages handed out, up to the end of what a
// firmware service last wrote into them; free pages never.
TEST_F(fake_memory, free_pages_and_the_rest_of_a_written_page_are_poisoned) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only an AddressSanitizer build poisons";
#else
  auto poisoned = [](uint64_t address) {
    return __asan_address_is_poisoned(reinterpret_cast<void*>(static_cast<uintptr_t>(address))) != 0;
  };
  // Sixteen pages into the arena, so that the allocation has free pages on both sides.
  uint64_t buffer = base() + 0x10 * PAGE;
  const uint8_t bytes[150] = {};
  EXPECT_TRUE(poisoned(buffer)) << "a free page";
  ASSERT_EQ(space().allocate_pages(AllocateAddress, EfiLoaderData, 2, &buffer), EFI_SUCCESS);
  EXPECT_FALSE(poisoned(buffer + 2 * PAGE - 1)) << "pages handed out";
  EXPECT_TRUE(poisoned(buffer + 2 * PAGE)) << "the free page above them";

  void* place = reinterpret_cast<void*>(static_cast<uintptr_t>(buffer));
  // Writing 100 bytes leaves offsets 0 to 99 readable and poisons the rest of that page. The
  // second allocated page is not touched by the write and stays readable, which the case at offset
  // PAGE checks.
  space().write_to_pages(place, bytes, 100);
  struct readable_case {
    uint64_t offset;
    bool poisoned;
  };
  const readable_case after_first_write[] = {
      {99, false}, {100, true}, {PAGE - 1, true}, {PAGE, false}};
  for (const readable_case& c : after_first_write) {
    EXPECT_EQ(poisoned(buffer + c.offset), c.poisoned) << "after 100 bytes, offset " << c.offset;
  }
  // A second file written behind the first.
  space().write_to_pages(static_cast<uint8_t*>(place) + 100, bytes, 50);
  // The second write starts at the poisoned offset 100 and moves the readable end to 150, without
  // closing off what the first one wrote.
  const readable_case after_second_write[] = {{100, false}, {149, false}, {150, true}};
  for (const readable_case& c : after_second_write) {
    EXPECT_EQ(poisoned(buffer + c.offset), c.poisoned) << "after 150 bytes, offset " << c.offset;
  }

  ASSERT_EQ(space().free_pages(buffer, 2), EFI_SUCCESS);
  EXPECT_TRUE(poisoned(buffer + PAGE)) << "pages freed";
  // A map that the test makes: its allocated ranges are readable, free ones not.
  space().set_ranges({{EfiConventionalMemory, base(), 0x10},
                      {EfiLoaderData, base() + 0x10 * PAGE, 1, EFI_MEMORY_WB, 0, true}});
  EXPECT_TRUE(poisoned(base()));
  EXPECT_FALSE(poisoned(base() + 0x10 * PAGE));
#endif
}

// Runs AllocatePages over a table of requests and checks the status, the address chosen and the
// type that the map then shows.
TEST_F(fake_memory, allocate_pages_by_type) {
  struct allocation_case {
    const char* name;
    EFI_ALLOCATE_TYPE type;
    uint32_t memory_type;
    uint64_t pages;
    uint64_t address_in;  // offset from the arena base; max address or address
    EFI_STATUS status;
    uint64_t address_out;  // offset from the arena base
  };
  const uint64_t arena = fake_firmware::memory_space::ARENA_SIZE;
  // A maximum address is the last byte that the allocation may use. With 0x10fff the page at
  // 0x10000 still fits, as it ends exactly there; with 0x10ffe it would end one byte too high, so
  // the page at 0xf000 is taken. Requests without an address are served from the top: two pages
  // start at arena - 2 * PAGE.
  const allocation_case cases[] = {
      {"any pages from the top", AllocateAnyPages, EfiLoaderData, 2, 0, EFI_SUCCESS,
       arena - 2 * PAGE},
      {"max address: last byte of a page", AllocateMaxAddress, EfiLoaderData, 1, 0x10fff,
       EFI_SUCCESS, 0x10000},
      {"max address inside a page rounds down", AllocateMaxAddress, EfiLoaderData, 1, 0x10ffe,
       EFI_SUCCESS, 0xf000},
      {"max address below the arena", AllocateMaxAddress, EfiLoaderData, 1, 0, EFI_OUT_OF_RESOURCES,
       0},
      {"exact address", AllocateAddress, EfiLoaderData, 3, 0x5000, EFI_SUCCESS, 0x5000},
      {"unaligned address", AllocateAddress, EfiLoaderData, 1, 0x5800, EFI_NOT_FOUND, 0},
      {"address past the arena", AllocateAddress, EfiLoaderData, 2, arena - PAGE, EFI_NOT_FOUND,
       0},
      {"more than there is", AllocateAnyPages, EfiLoaderData, arena / PAGE + 1, 0,
       EFI_OUT_OF_RESOURCES, 0},
      {"zero pages", AllocateAnyPages, EfiLoaderData, 0, 0, EFI_INVALID_PARAMETER, 0},
      {"conventional is no allocation type", AllocateAnyPages, EfiConventionalMemory, 1, 0,
       EFI_INVALID_PARAMETER, 0},
  };
  for (const allocation_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from one free range over the whole arena, so no case depends on what an
    // earlier one allocated.
    space().set_ranges({{EfiConventionalMemory, base(), arena / PAGE}});
    EFI_PHYSICAL_ADDRESS address = base() + c.address_in;
    // A zero offset with AllocateMaxAddress marks the case below the arena: the limit becomes the
    // byte just before base(), which no page of the arena can satisfy.
    if (c.address_in == 0 && c.type == AllocateMaxAddress) {
      address = base() - 1;
    }
    EXPECT_EQ(bs()->AllocatePages(c.type, static_cast<EFI_MEMORY_TYPE>(c.memory_type), c.pages,
                                  &address),
              c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(address - base(), c.address_out);
      EXPECT_EQ(space().range_at(address)->type, c.memory_type);
      EXPECT_EQ(space().pages_of_type(c.memory_type), c.pages);
    } else {
      // A refused request must leave no pages allocated.
      EXPECT_EQ(space().pages_of_type(EfiLoaderData), 0u);
    }
  }
}

// Freeing the middle two of four pages splits the allocation, so the map reads free, one page, two
// free pages, one page, free. Freeing the outer pages afterwards joins it all into one range
// again.
TEST_F(fake_memory, partial_frees_return_pages_in_map_order) {
  EFI_PHYSICAL_ADDRESS address = base() + 0x10000;
  ASSERT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, 4, &address), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePages(address + PAGE, 2), EFI_SUCCESS);
  auto map = read_map();
  // ASSERT, because the loop and the checks below index both the map and the five types.
  ASSERT_EQ(map.size(), 5u);
  const uint32_t types[] = {EfiConventionalMemory, EfiLoaderData, EfiConventionalMemory,
                            EfiLoaderData, EfiConventionalMemory};
  for (size_t i = 0; i < map.size(); ++i) {
    EXPECT_EQ(map[i].Type, types[i]) << i;
  }
  EXPECT_EQ(map[2].PhysicalStart, address + PAGE);
  EXPECT_EQ(map[2].NumberOfPages, 2u);

  EXPECT_EQ(bs()->FreePages(address + PAGE, 1), EFI_NOT_FOUND) << "already free";
  // The page at address is still allocated but the one after it is not; a free covers its whole
  // range or fails.
  EXPECT_EQ(bs()->FreePages(address, 2), EFI_NOT_FOUND) << "half of it is free";
  // An address that is not page-aligned is an invalid parameter, unlike an aligned one that is not
  // allocated, which is not found.
  EXPECT_EQ(bs()->FreePages(address + 1, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->FreePages(address, 1), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePages(address + 3 * PAGE, 1), EFI_SUCCESS);
  EXPECT_EQ(read_map().size(), 1u) << "freed pages join their neighbours again";
  // Ranges the firmware itself owns cannot be freed.
  space().set_ranges({{EfiLoaderData, base(), 4}});
  EXPECT_EQ(bs()->FreePages(base(), 1), EFI_NOT_FOUND);
}

// Checks the map's layout at several descriptor sizes. UEFI lets firmware use descriptors larger
// than the structure, so a reader has to step by the reported size and not by sizeof.
TEST_F(fake_memory, get_memory_map_probe_stride_and_order) {
  const memory_range ranges[] = {
      {EfiRuntimeServicesData, 0x9fff1000, 3, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB, 0},
      {EfiConventionalMemory, base(), 16},
      {EfiConventionalMemory, 0x200000000ull, 0x1000, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE},
  };
  // 40 is the size of EFI_MEMORY_DESCRIPTOR itself, so there the padding loop below has nothing to
  // check; 48 and 56 leave 8 and 16 bytes after each descriptor.
  for (uint64_t stride : {40u, 48u, 56u}) {
    SCOPED_TRACE(stride);
    space().descriptor_size = stride;
    space().set_ranges({ranges[0], ranges[1], ranges[2]});
    UINTN size = 0, descriptor_size = 0, key = 0;
    UINT32 version = 0;
    EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version),
              EFI_BUFFER_TOO_SMALL);
    // Three ranges give three descriptors, for example 3 * 48 = 144 bytes.
    EXPECT_EQ(size, 3 * stride);
    EXPECT_EQ(descriptor_size, stride);
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(key, 0u) << "no key from a probe";

    // Eight zero bytes beyond the map show whether the service writes past the size it reports.
    std::vector<uint8_t> buffer(size + 8, 0);
    // One byte short is refused like no room at all.
    UINTN room = size - 1;
    EXPECT_EQ(bs()->GetMemoryMap(&room, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()),
                                 &key, &descriptor_size, &version),
              EFI_BUFFER_TOO_SMALL);
    room = size + 8;
    ASSERT_EQ(bs()->GetMemoryMap(&room, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()),
                                 &key, &descriptor_size, &version),
              EFI_SUCCESS);
    // On success the size given in is replaced by the size used, without the 8 spare bytes.
    EXPECT_EQ(room, size);
    EXPECT_EQ(key, space().map_key());
    for (size_t i = 0; i < 3; ++i) {
      EFI_MEMORY_DESCRIPTOR d;
      memcpy(&d, buffer.data() + i * stride, sizeof(d));
      EXPECT_EQ(d.Type, ranges[i].type);
      EXPECT_EQ(d.PhysicalStart, ranges[i].start);
      EXPECT_EQ(d.NumberOfPages, ranges[i].pages);
      EXPECT_EQ(d.Attribute, ranges[i].attribute);
      for (size_t pad = sizeof(d); pad < stride; ++pad) {
        // The padding is filled with a nonzero pattern, so a reader that steps by sizeof meets
        // garbage instead of harmless zeros.
        EXPECT_EQ(buffer[i * stride + pad], 0x5a);
      }
    }
    EXPECT_EQ(buffer[size], 0) << "nothing past the reported size";
  }
}

// The key ties ExitBootServices to the map last read, so a service that changes memory has to make
// older keys stale. Pool calls and configuration tables count as such changes too.
TEST_F(fake_memory, map_key_changes_with_every_change_of_memory) {
  EFI_GUID guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  int table = 0;
  struct step {
    const char* name;
    std::function<void()> run;
  };
  EFI_PHYSICAL_ADDRESS pages = 0;
  void* block = nullptr;
  // The order matters: FreePages and FreePool release what the steps before them stored in pages
  // and block.
  const step steps[] = {
      {"AllocatePages", [&] { bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &pages); }},
      {"FreePages", [&] { bs()->FreePages(pages, 1); }},
      {"AllocatePool", [&] { bs()->AllocatePool(EfiLoaderData, 16, &block); }},
      {"FreePool", [&] { bs()->FreePool(block); }},
      {"InstallConfigurationTable", [&] { bs()->InstallConfigurationTable(&guid, &table); }},
  };
  for (const step& s : steps) {
    UINTN before = 0, after = 0;
    // Each step is enclosed by two reads of its own, so a failure names the service that left the
    // key as it was.
    read_map(&before);
    s.run();
    read_map(&after);
    EXPECT_NE(before, after) << s.name;
  }
  UINTN first = 0, second = 0;
  read_map(&first);
  read_map(&second);
  EXPECT_EQ(first, second) << "reading the map changes nothing";
}

// Takes the fake through a wrong key, a scripted failure and a successful exit, then checks which
// services are reported as called too late.
TEST_F(fake_memory, exit_boot_services_wants_the_current_key) {
  std::vector<std::string> late_calls;
  space().on_call_after_exit = [&](const std::string& service) { late_calls.push_back(service); };
  UINTN key = 0;
  read_map(&key);
  // A key that no read returned is refused, and boot services stay usable.
  EXPECT_EQ(bs()->ExitBootServices(nullptr, key + 1), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(space().exited());
  // The script makes the call fail although the key is current, which lets a test drive the stub's
  // retry.
  firmware.script_status("ExitBootServices", EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->ExitBootServices(nullptr, key), EFI_INVALID_PARAMETER) << "scripted stale key";
  EXPECT_FALSE(space().exited());
  EXPECT_TRUE(late_calls.empty());

  // The same key still works, so the two failed attempts did not change the map.
  EXPECT_EQ(bs()->ExitBootServices(nullptr, key), EFI_SUCCESS);
  EXPECT_TRUE(space().exited());
  UINTN size = 0;
  // The result and the null outputs do not matter here; only the report to on_call_after_exit
  // does.
  bs()->GetMemoryMap(&size, nullptr, nullptr, nullptr, nullptr);
  firmware.system_table()->ConOut->OutputString(firmware.system_table()->ConOut,
                                                const_cast<CHAR16*>(u"late"));
  UINTN variable_size = 0;
  EFI_GUID guid = {};
  firmware.runtime_services()->GetVariable(const_cast<CHAR16*>(u"X"), &guid, nullptr,
                                           &variable_size, nullptr);
  // GetVariable is absent because runtime services remain callable after the exit.
  EXPECT_EQ(late_calls, (std::vector<std::string>{"GetMemoryMap", "OutputString"}));
}

// Tries SetVirtualAddressMap in each state that the fake tells apart: before the exit, after it
// with bad arguments, once correctly, and once more after that.
TEST_F(fake_memory, set_virtual_address_map_after_exit_once) {
  space().set_ranges({{EfiConventionalMemory, base(), 16},
                      {EfiRuntimeServicesCode, 0x80200000, 2, EFI_MEMORY_RUNTIME, 0}});
  // Matches the runtime range set above, with 0x20000000 as the virtual address to assign.
  EFI_MEMORY_DESCRIPTOR runtime = {EfiRuntimeServicesCode, 0x80200000, 0x20000000, 2,
                                   EFI_MEMORY_RUNTIME};
  // Describes a range that the map does not contain, hence EFI_NO_MAPPING below.
  EFI_MEMORY_DESCRIPTOR other = {EfiRuntimeServicesData, 0x90000000, 0x20200000, 1,
                                 EFI_MEMORY_RUNTIME};
  EFI_RUNTIME_SERVICES* rt = firmware.runtime_services();
  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof(runtime), sizeof(runtime), 1, &runtime),
            EFI_UNSUPPORTED)
      << "before the exit";
  UINTN key = 0;
  read_map(&key);
  ASSERT_EQ(bs()->ExitBootServices(nullptr, key), EFI_SUCCESS);

  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof(other), sizeof(other), 1, &other), EFI_NO_MAPPING);
  // The third argument is the descriptor version, and 1 is the one that GetMemoryMap reports.
  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof(runtime), sizeof(runtime), 2, &runtime),
            EFI_INVALID_PARAMETER);
  // 32 bytes is less than one descriptor's 40.
  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof(runtime), 32, 1, &runtime), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof(runtime), sizeof(runtime), 1, &runtime),
            EFI_SUCCESS);
  // The refused calls before did not use up the one chance, but the accepted one did.
  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof(runtime), sizeof(runtime), 1, &runtime),
            EFI_UNSUPPORTED)
      << "only once";

  const auto& calls = space().virtual_map_calls();
  // Refused calls are logged as well: the one before the exit, three with bad arguments, the
  // accepted one at index 4 and the repeat.
  ASSERT_EQ(calls.size(), 6u);
  const fake_firmware::virtual_map_call& accepted = calls[4];
  EXPECT_EQ(accepted.status, EFI_SUCCESS);
  ASSERT_EQ(accepted.descriptors.size(), 1u);
  EXPECT_EQ(accepted.descriptors[0].VirtualStart, 0x20000000u);
  // The accepted call also stores the virtual address in the fake's own range.
  EXPECT_EQ(space().range_at(0x80200000)->virtual_start, 0x20000000u);
}
