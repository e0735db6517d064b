/*
 * Checks how the firmware's memory map is fetched into a pool record and how
 * finish_boot_services() uses that record to leave boot services. A fetch probes for the size,
 * allocates a record with spare room, installs it as a configuration table if asked, and then
 * fills it; the tests disturb these steps one at a time and look for leftovers. The exit tests
 * pass in a callback that logs the record's key and can fail or make that key stale, which drives
 * the single retry. Steps are told apart by counting GetMemoryMap calls: the first is the probe,
 * the second the fill, the third a refill.
 */
#include "efi/memory_map.h"

#include <gtest/gtest.h>
#include <string.h>

#include "efi/memory_descriptor.h"
#include "fake_firmware/fake_pci.h"
#include "test_support.h"

namespace {

using fake_firmware::memory_range;

class memory_map : public efi_test {
 protected:
  fake_firmware::memory_space& space() { return firmware.memory(); }
  uint64_t base() { return space().arena_base(); }
  // An unsorted map with runtime and hot-pluggable ranges.
  void use_mixed_map() {
    // The third member counts pages: 0x1000 pages cover 0x1000000 bytes, so the range at base()
    // ends where the one listed before it starts. Four ranges make a map of 4 strides, the figure
    // the size checks build on.
    space().set_ranges({
        {EfiConventionalMemory, base() + 0x1000000, 0x1000},
        {EfiRuntimeServicesData, 0x9fff1000, 3, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB},
        {EfiConventionalMemory, base(), 0x1000},
        {EfiConventionalMemory, 0x180000000ull, 0x800, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE},
    });
  }
  // Compares addresses, so a copy of the record under the same GUID would not count.
  bool record_installed(memory_map_record* record) {
    return firmware.configuration_table(memory_map_record_guid) == record;
  }
  bool record_in_pool(memory_map_record* record) {
    return firmware.live_pool().count(record) == 1;
  }
  // Occurrences count from 1, and the counter goes down only when the name matches:
  // ("GetMemoryMap", 2) skips the probe and finds the fill. A call that was not made gives
  // SIZE_MAX, so it fails as the left side of EXPECT_LT.
  size_t index_of_call(const std::string& service, int occurrence = 1) {
    for (size_t i = 0; i < firmware.calls().size(); ++i) {
      if (firmware.calls()[i].service == service && --occurrence == 0) {
        return i;
      }
    }
    return SIZE_MAX;
  }
};

// GetMemoryMap of a firmware that misreports: the probe's size, or the size
// of a filled map.
struct get_memory_map_lie {
  // Has to be saved before the service table is patched, because the replacement calls through it.
  // The state is global since a firmware service is a plain function with no room for a context.
  EFI_STATUS(EFIAPI* original)(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, UINT32*);
  UINTN probe_size;      // 0: the truth
  UINTN extra_on_fill;   // bytes added to a successful fill's size
} lie;

EFI_STATUS EFIAPI lying_get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                       UINTN* descriptor_size, UINT32* version) {
  EFI_STATUS status = lie.original(size, map, key, descriptor_size, version);
  // The real service runs first and its status tells the phases apart: too small a buffer marks
  // the probe, success marks a fill. Only the reported size is altered, not the descriptors.
  if (status == EFI_BUFFER_TOO_SMALL && lie.probe_size != 0) {
    *size = lie.probe_size;
  }
  if (status == EFI_SUCCESS) {
    *size += lie.extra_on_fill;
  }
  return status;
}

}  // namespace

TEST_F(memory_map, fetch_copies_the_map_with_room_for_32_more) {
  use_mixed_map();
  for (uint64_t stride : {40u, 48u, 64u}) {
    for (int install : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "stride " << stride << " install " << install);
      space().descriptor_size = stride;
      // Cleared in each pass, so that the second GetMemoryMap and the one AllocatePool below
      // belong to this fetch.
      firmware.clear_calls();
      memory_map_record* record = nullptr;
      ASSERT_EQ(fetch_memory_map_record(&record, install), EFI_SUCCESS);
      EXPECT_EQ(record->map_size, 4 * stride);
      EXPECT_EQ(record->desc_size, stride);
      EXPECT_EQ(record->desc_ver, 1u);
      EXPECT_EQ(record->map_key, space().map_key());
      // With a stride of 48 this is 192 + 1536 = 1728 bytes, room for 36 descriptors. The record's
      // header and this room form one pool block.
      EXPECT_EQ(record->capacity, 4 * stride + 32 * stride);
      EXPECT_EQ(firmware.live_pool().at(record), sizeof(memory_map_record) + record->capacity);
      auto pool = firmware.calls_of("AllocatePool");
      ASSERT_EQ(pool.size(), 1u);
      // An installed record is meant to be found after boot services end, so it goes into memory
      // of the ACPI reclaim type, which the operating system keeps until it has read it. A private
      // one is plain loader data.
      EXPECT_EQ(pool[0].arguments[0], install ? uint64_t(EfiACPIReclaimMemory)
                                              : uint64_t(EfiLoaderData));
      for (size_t i = 0; i < 4; ++i) {
        // Steps by the firmware's stride, not by the structure's size: at a stride of 48 the third
        // descriptor starts at byte 96, where steps of 40 would land on 80, inside the second.
        EFI_MEMORY_DESCRIPTOR d = read_memory_descriptor(memory_map_descriptors(record) + i * stride);
        EXPECT_EQ(d.PhysicalStart, space().ranges()[i].start);
        EXPECT_EQ(d.Attribute, space().ranges()[i].attribute);
      }
      EXPECT_EQ(record_installed(record), install == 1);
      if (install) {
        // Installing a table may allocate memory and so change the map. Done after the fill, it
        // could make the key just returned stale.
        EXPECT_LT(index_of_call("InstallConfigurationTable"), index_of_call("GetMemoryMap", 2))
            << "installed before the fill";
        // The entry goes before the block is freed, or the configuration table would point at
        // freed memory. The next pass also expects no entry when it does not install.
        firmware.boot_services()->InstallConfigurationTable(
            const_cast<EFI_GUID*>(&memory_map_record_guid), nullptr);
      }
      firmware.boot_services()->FreePool(record);
    }
  }
}

// A probe without the stride: the room for 32 more is counted with the
// structure's size, and the fill's stride stands.
TEST_F(memory_map, fetch_without_a_stride_from_the_probe) {
  use_mixed_map();
  space().descriptor_size = 48;
  space().stride_with_too_small = false;
  memory_map_record* record = nullptr;
  ASSERT_EQ(fetch_memory_map_record(&record, 0), EFI_SUCCESS);
  // 192 + 32 * 40 = 1472 bytes instead of the 1728 that a known stride of 48 would give.
  EXPECT_EQ(record->capacity, 4 * 48 + 32 * sizeof(EFI_MEMORY_DESCRIPTOR));
  EXPECT_EQ(record->map_size, 4 * 48u);
  EXPECT_EQ(record->desc_size, 48u);
  firmware.boot_services()->FreePool(record);
}

TEST_F(memory_map, fetch_failures_leave_nothing_behind) {
  struct fetch_case {
    const char* name;
    const char* scripted_service;  // its next call answers scripted_status
    EFI_STATUS scripted_status;
    // Number of the allocation to refuse, counted from 1; 0 refuses none.
    int refused_allocation;
    uint64_t fill_stride;  // the stride that the fill reports; 0: unchanged
    UINTN probe_size;
    UINTN extra_on_fill;
    EFI_STATUS status;
  };
  // A probe that succeeds is an error as well, since it is made to learn the size from
  // EFI_BUFFER_TOO_SMALL. The numbers sit just past their limits: a stride of 32 is below the
  // structure's 40 bytes, 0xffffff00 plus 32 * 48 is 0x100000500, and 192 + 33 * 48 = 1776 exceeds
  // the capacity of 1728.
  const fetch_case cases[] = {
      {"probe answers success", "GetMemoryMap", EFI_SUCCESS, 0, 0, 0, 0, EFI_LOAD_ERROR},
      {"probe fails", "GetMemoryMap", EFI_DEVICE_ERROR, 0, 0, 0, 0, EFI_LOAD_ERROR},
      {"no pool", nullptr, 0, 1, 0, 0, 0, EFI_OUT_OF_RESOURCES},
      {"table not installed", "InstallConfigurationTable", EFI_OUT_OF_RESOURCES, 0, 0, 0, 0,
       EFI_OUT_OF_RESOURCES},
      {"fill reports a stride below the structure", nullptr, 0, 0, 32, 0, 0, EFI_LOAD_ERROR},
      {"probe size that overflows 32 bits", nullptr, 0, 0, 0, 0xffffff00, 0, EFI_LOAD_ERROR},
      {"fill claims more than the capacity", nullptr, 0, 0, 0, 0, 33 * 48, EFI_LOAD_ERROR},
  };
  use_mixed_map();
  lie.original = firmware.boot_services()->GetMemoryMap;
  firmware.boot_services()->GetMemoryMap = lying_get_memory_map;
  for (const fetch_case& c : cases) {
    for (int install : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.name << ", install " << install);
      // An earlier case may have left the stride at 32, so it is set back before the probe.
      space().descriptor_size = 48;
      int get_memory_map_calls = 0;
      // Changes the stride between probe and fill: the hook runs ahead of the answer, and the
      // second call is the fill.
      space().before_get_memory_map = [&](fake_firmware::memory_space& memory) {
        if (++get_memory_map_calls == 2 && c.fill_stride != 0) {
          memory.descriptor_size = c.fill_stride;
        }
      };
      lie.probe_size = c.probe_size;
      lie.extra_on_fill = c.extra_on_fill;
      if (c.scripted_service != nullptr) {
        // Without an install nothing would consume the scripted answer, and it would wait for the
        // next case that does install. So the pass is skipped before anything is scripted.
        if (std::string(c.scripted_service) == "InstallConfigurationTable" && !install) {
          continue;
        }
        firmware.script_status(c.scripted_service, c.scripted_status);
      }
      firmware.refuse_allocation(c.refused_allocation);
      // A marker that is compared but not dereferenced; it shows that a failed fetch leaves the
      // caller's pointer as it was.
      memory_map_record* record = reinterpret_cast<memory_map_record*>(0x1234);
      EXPECT_EQ(fetch_memory_map_record(&record, install), c.status);
      EXPECT_EQ(record, reinterpret_cast<memory_map_record*>(0x1234)) << "written only on success";
      EXPECT_TRUE(firmware.live_pool().empty());
      EXPECT_EQ(firmware.configuration_table(memory_map_record_guid), nullptr);
    }
  }
  firmware.boot_services()->GetMemoryMap = lie.original;
  EXPECT_EQ(firmware.bad_frees(), 0);
}

TEST_F(memory_map, fill_that_finds_the_map_grown_past_the_capacity) {
  // 33 more descriptors between probe and fill: the firmware answers
  // EFI_BUFFER_TOO_SMALL and the installed table goes again.
  int calls = 0;
  space().before_get_memory_map = [&](fake_firmware::memory_space& memory) {
    // By the second call the capacity is already fixed with room for 32 more, so 33 new
    // descriptors are the fewest certain to overrun it.
    if (++calls == 2) {
      std::vector<memory_range> ranges = memory.ranges();
      for (int i = 0; i < 33; ++i) {
        ranges.push_back({EfiReservedMemoryType, 0x10000000u + i * 0x1000u, 1});
      }
      memory.set_ranges(ranges);
    }
  };
  memory_map_record* record = nullptr;
  EXPECT_EQ(fetch_memory_map_record(&record, 1), EFI_BUFFER_TOO_SMALL);
  EXPECT_TRUE(firmware.live_pool().empty());
  EXPECT_EQ(firmware.configuration_table(memory_map_record_guid), nullptr);
}

namespace {

// The exit callback of the tests: records what it saw and answers a
// scripted status on a chosen call, or allocates on a chosen call to make
// the map key stale.
struct callback_script {
  int calls;
  int failing_call;
  EFI_STATUS status;
  int allocating_call;
  std::vector<memory_map_record*> records;
  std::vector<UINTN> keys;
  std::vector<UINTN> map_sizes;
  exit_context* context;
  bool refill_fails;
} script;

EFI_STATUS test_callback(memory_map_record* record, exit_context* context) {
  ++script.calls;
  script.records.push_back(record);
  // Key and size are copied now because a retry overwrites the same record; reading them from the
  // record later would give the last map's values for both calls.
  script.keys.push_back(record->map_key);
  script.map_sizes.push_back(record->map_size);
  script.context = context;
  // Probe and fill are already over when the callback runs, so the scripted failure meets the
  // refill that follows a refused exit.
  if (script.refill_fails) {
    fake_firmware::firmware::current().script_status("GetMemoryMap", EFI_DEVICE_ERROR);
  }
  // The allocation changes the firmware's map after the key was logged above, so the coming
  // ExitBootServices call gets an outdated key and is refused.
  if (script.calls == script.allocating_call) {
    void* block = nullptr;
    firmware_system_table->BootServices->AllocatePool(EfiLoaderData, 8, &block);
  }
  return script.calls == script.failing_call ? script.status : EFI_SUCCESS;
}

}  // namespace

// One firmware per case: a successful exit leaves the firmware exited.
TEST(memory_map_exit, finish_boot_services_with_one_retry_on_a_stale_key) {
  struct exit_case {
    const char* name;
    // Used up in order, one for each ExitBootServices call; once they run out, the fake firmware
    // judges the key itself.
    std::vector<EFI_STATUS> exit_statuses;  // scripted answers of ExitBootServices
    int allocating_call;                    // of the callback, to make the key stale
    int failing_callback;
    bool refill_fails;
    bool fetch_fails;
    EFI_STATUS status;
    int callbacks;
    int exits;
    bool record_kept;
  };
  // A stale key (EFI_INVALID_PARAMETER) is retried once, with a refill and a second callback;
  // another status ends the attempt at once. The record is kept from the first ExitBootServices
  // call on, even if a later step fails, because after that call the firmware may be partly shut
  // down and freeing is no longer allowed. Before it, the record is freed and its table entry
  // removed.
  const exit_case cases[] = {
      {"first exit succeeds", {}, 0, 0, false, false, EFI_SUCCESS, 1, 1, true},
      {"key made stale by the callback", {}, 1, 0, false, false, EFI_SUCCESS, 2, 2, true},
      {"scripted stale key once", {EFI_INVALID_PARAMETER}, 0, 0, false, false, EFI_SUCCESS, 2, 2,
       true},
      {"stale twice", {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER}, 0, 0, false, false,
       EFI_INVALID_PARAMETER, 2, 2, true},
      {"another exit failure", {EFI_DEVICE_ERROR}, 0, 0, false, false, EFI_DEVICE_ERROR, 1, 1,
       true},
      {"first callback fails", {}, 0, 1, false, false, EFI_LOAD_ERROR, 1, 0, false},
      {"second callback fails", {EFI_INVALID_PARAMETER}, 0, 2, false, false, EFI_LOAD_ERROR, 2, 1,
       true},
      {"refill fails", {EFI_INVALID_PARAMETER}, 0, 0, true, false, EFI_DEVICE_ERROR, 1, 1, true},
      {"fetch fails", {}, 0, 0, false, true, EFI_LOAD_ERROR, 0, 0, false},
  };
  for (const exit_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_stub_globals();
    fake_firmware::firmware firmware;
    EFI_HANDLE image = firmware.new_handle();
    script = {};
    script.failing_call = c.failing_callback;
    script.status = EFI_LOAD_ERROR;
    script.allocating_call = c.allocating_call;
    script.refill_fails = c.refill_fails;
    for (EFI_STATUS status : c.exit_statuses) {
      firmware.script_status("ExitBootServices", status);
    }
    if (c.fetch_fails) {
      firmware.script_status("GetMemoryMap", EFI_DEVICE_ERROR);
    }
    exit_context context{};

    EXPECT_EQ(finish_boot_services(image, &context, test_callback), c.status);

    EXPECT_EQ(script.calls, c.callbacks);
    auto exits = firmware.calls_of("ExitBootServices");
    ASSERT_EQ(static_cast<int>(exits.size()), c.exits);
    EXPECT_EQ(script.context, c.callbacks ? &context : nullptr);
    EXPECT_EQ(firmware.memory().exited(), c.status == EFI_SUCCESS);
    EXPECT_EQ(firmware.count_calls("LocateHandle"), 0) << "no PCI handle touched";
    EXPECT_EQ(firmware.count_calls("FreePages"), 0);
    if (c.callbacks == 0) {
      EXPECT_TRUE(firmware.live_pool().empty());
      // No callback ran, so there is no records[0] to look at below.
      continue;
    }
    memory_map_record* record = script.records[0];
    for (size_t i = 0; i < exits.size(); ++i) {
      EXPECT_EQ(exits[i].arguments[0], reinterpret_cast<uintptr_t>(image));
      EXPECT_EQ(exits[i].arguments[1], script.keys[i]) << "the key of the map just filled";
    }
    if (c.callbacks == 2) {
      EXPECT_EQ(script.records[1], record) << "refilled in place";
      // Probe, fill and one refill; the retry neither probes again nor allocates a new record.
      EXPECT_EQ(firmware.count_calls("GetMemoryMap"), 3);
      auto fills = firmware.calls_of("GetMemoryMap");
      // The refill has to offer the whole buffer. Left at the size of the previous fill, map_size
      // would make the firmware refuse a map that has grown into the spare room.
      EXPECT_EQ(fills[2].arguments[5], record->capacity) << "map_size reset to the capacity";
      EXPECT_EQ(fills[2].arguments[1], reinterpret_cast<uintptr_t>(memory_map_descriptors(record)));
      // The extra block is the callback's own, taken to make the key stale.
      EXPECT_EQ(firmware.count_calls("AllocatePool"), 1 + (c.allocating_call ? 1 : 0));
    }
    EXPECT_EQ(firmware.live_pool().count(record), c.record_kept ? 1u : 0u);
    EXPECT_EQ(firmware.configuration_table(memory_map_record_guid),
              c.record_kept ? record : nullptr);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(record->map_key, firmware.memory().map_key()) << "the accepted map's key";
      EXPECT_EQ(record->map_size, firmware.memory().ranges().size() * 48);
      EXPECT_EQ(firmware.live_pool().at(record), sizeof(memory_map_record) + record->capacity);
    }
    EXPECT_EQ(firmware.bad_frees(), 0);
  }
  reset_stub_globals();
}

TEST_F(memory_map, disable_early_pci_dma_quiesces_before_the_final_map) {
  // A bridge whose command register starts at 0x0007, with I/O, memory and bus mastering enabled.
  fake_firmware::pci_function bridge(firmware, 1, 0x0604, 0x0007);
  opt_disable_pci_dma = 1;
  script = {};
  exit_context context{};
  ASSERT_EQ(finish_boot_services(firmware.new_handle(), &context, test_callback), EFI_SUCCESS);
  // 0x0007 without bit 2 is 0x0003: bus mastering is off, while I/O and memory decoding stay on.
  EXPECT_EQ(bridge.config_word(0x04), 0x0003);
  // Compared with the first GetMemoryMap call, the probe: PCI work may change the memory map, so
  // it has to be over before the map and its key are taken.
  EXPECT_LT(index_of_call("Pci.Write"), index_of_call("GetMemoryMap"));
}
