/*
 * Tests the steps that give runtime regions their virtual addresses and hand the final memory map
 * to the kernel. A buffer for the runtime map is allocated first, while pool calls are still
 * allowed; then publish_final_memory_map runs on a fetched map, assigns addresses from 0x20000000
 * upwards, copies the runtime descriptors into that buffer and fills the placeholders in the
 * device tree. The last test runs the whole chain through finish_boot_services, including a retry
 * after a stale map key. The exit_context carries the buffer and tree in and the record and count
 * out.
 */
#include "efi/runtime_map.h"

#include <gtest/gtest.h>
#include <libfdt.h>
#include <string.h>

#include <memory>

#include "efi/memory_descriptor.h"
#include "efi/options.h"
#include "test_support.h"

namespace {

using fake_firmware::memory_range;
constexpr uint64_t RUNTIME = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
// A recognisable start value. Descriptors without the runtime attribute must still hold it after
// the assignment.
constexpr uint64_t FIRMWARE_VIRTUAL = 0xdead0000;

// A map of descriptors at a given stride, padded with a byte pattern so that
// whole-stride copies show.
std::vector<uint8_t> descriptor_bytes(const std::vector<EFI_MEMORY_DESCRIPTOR>& descriptors,
                                      uint32_t stride) {
  std::vector<uint8_t> bytes(descriptors.size() * stride, 0x77);
  for (size_t i = 0; i < descriptors.size(); ++i) {
    // At stride 44 every second descriptor sits on an address that is not a multiple of 8, so
    // descriptors are copied bytewise and not accessed through a pointer to the structure. The
    // stride must be at least the structure's 40 bytes.
    memcpy(bytes.data() + i * stride, &descriptors[i], sizeof(EFI_MEMORY_DESCRIPTOR));
  }
  return bytes;
}

EFI_MEMORY_DESCRIPTOR runtime(uint64_t start, uint64_t pages) {
  return {EfiRuntimeServicesData, start, FIRMWARE_VIRTUAL, pages, RUNTIME};
}
EFI_MEMORY_DESCRIPTOR ordinary(uint64_t start, uint64_t pages) {
  return {EfiConventionalMemory, start, FIRMWARE_VIRTUAL, pages, EFI_MEMORY_WB};
}

// The worked layout: runtime regions in map order between ordinary ones.
const std::vector<EFI_MEMORY_DESCRIPTOR> worked_map = {
    ordinary(0x40000000, 16),   runtime(0x80200000, 512), runtime(0x9fff1000, 3),
    ordinary(0xa0001000, 1),    runtime(0xa0000000, 1),   runtime(0xa0400000, 1024),
};
// The first region fills 0x20000000 to 0x20200000. The next has offset 0x1000 in its 64 KiB page
// and keeps it, giving 0x20201000. It ends at 0x20204000, so the region at 0xa0000000 moves up to
// the next 64 KiB boundary, 0x20210000. The last has 4 MiB on a 2 MiB boundary and goes to
// 0x20400000.
const uint64_t worked_virtual[] = {FIRMWARE_VIRTUAL, 0x20000000, 0x20201000,
                                   FIRMWARE_VIRTUAL, 0x20210000, 0x20400000};

// A tree with "/chosen" and the four placeholders as the device-tree step
// writes them, in an 8-byte aligned buffer.
class placeholder_tree {
 public:
  // A size_length other than 4 makes a placeholder that the published value doesn't fit. It can be
  // at most 8, the number of bytes in the fill pattern.
  explicit placeholder_tree(bool with_chosen = true, int size_length = 4) {
    void* tree = data();
    // The empty tree is opened to the full buffer size, which leaves room for the node and
    // properties added below.
    EXPECT_EQ(fdt_create_empty_tree(tree, sizeof(buffer_)), 0);
    if (!with_chosen) {
      return;
    }
    int chosen = fdt_add_subnode(tree, 0, "chosen");
    // No expected value is all ones, so a placeholder that was never filled can't pass for a
    // published one.
    const uint8_t ones[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    fdt_setprop(tree, chosen, "tarnu,uefi-mmap-start", ones, 8);
    fdt_setprop(tree, chosen, "tarnu,uefi-mmap-size", ones, size_length);
    fdt_setprop(tree, chosen, "tarnu,uefi-mmap-desc-size", ones, 4);
    fdt_setprop(tree, chosen, "tarnu,uefi-mmap-desc-ver", ones, 4);
  }
  void* data() { return buffer_; }
  // Joins the big-endian bytes of a property of up to 8 bytes, whatever its length. A missing node
  // or property gives a null value and a negative length, so the loop doesn't run and the result
  // is 0.
  uint64_t property(const char* name) {
    int chosen = fdt_path_offset(data(), "/chosen");
    int length = 0;
    const uint8_t* value =
        static_cast<const uint8_t*>(fdt_getprop(data(), chosen, name, &length));
    uint64_t result = 0;
    for (int i = 0; i < length; ++i) {
      result = (result << 8) | value[i];
    }
    return result;
  }

 private:
  alignas(8) uint8_t buffer_[4096];
};

class runtime_map : public efi_test {
 protected:
  fake_firmware::memory_space& space() { return firmware.memory(); }
};

}  // namespace

TEST_F(runtime_map, assigns_the_worked_layout_and_copies_whole_descriptors) {
  for (uint32_t stride : {40u, 44u, 48u}) {
    SCOPED_TRACE(stride);
    std::vector<uint8_t> map = descriptor_bytes(worked_map, stride);
    std::vector<uint8_t> copies(map.size(), 0);
    // Starts at a value no case expects, so a count that was never written shows.
    uint32_t count = 99;
    ASSERT_EQ(assign_runtime_virtual_addresses(map.data(), static_cast<uint32_t>(map.size()),
                                               stride, copies.data(),
                                               static_cast<uint32_t>(copies.size()), &count),
              EFI_SUCCESS);
    EXPECT_EQ(count, 4u);
    size_t copied = 0;
    for (size_t i = 0; i < worked_map.size(); ++i) {
      EFI_MEMORY_DESCRIPTOR d = read_memory_descriptor(map.data() + i * stride);
      EXPECT_EQ(d.VirtualStart, worked_virtual[i]) << i;
      if (worked_map[i].Attribute & EFI_MEMORY_RUNTIME) {
        // Compared after the assignment, so the copy must hold the new virtual address and not the
        // firmware's.
        EXPECT_EQ(0, memcmp(copies.data() + copied * stride, map.data() + i * stride, stride))
            << "descriptor " << i << " copied whole, padding too";
        ++copied;
      }
    }
    // The buffer has room for six strides and four are used, so this byte is still inside it.
    EXPECT_EQ(copies[copied * stride], 0) << "nothing copied after the last one";
  }
}

// Over maps of other shapes: every virtual range keeps its region's offset
// in a 64 KiB page, a region of 2 MiB or more on a 2 MiB boundary keeps that
// alignment, and no two ranges overlap.
TEST_F(runtime_map, virtual_ranges_keep_their_lead_and_never_overlap) {
  // In the second map, 2 pages at 0x9000f000 go to 0x2000f000 and end at 0x20011000. Advancing by
  // the size alone, rounded to 64 KiB, would put the next region at 0x20010000 and overlap the
  // second page.
  const std::vector<EFI_MEMORY_DESCRIPTOR> maps[] = {
      worked_map,
      // Leads that carry a region past a 64 KiB boundary its size alone
      // would not reach.
      {runtime(0x9000f000, 2), runtime(0x90020000, 1), runtime(0x9003e000, 3),
       runtime(0x90050000, 16)},
      {runtime(0x80001000, 14), ordinary(0x40000000, 1), runtime(0x8000f000, 1),
       runtime(0x80200000, 512), runtime(0x8041f000, 1), runtime(0x80600000, 600)},
      // Unsorted, with a 2 MiB region after small ones.
      {runtime(0xa0fff000, 1), runtime(0x80400000, 1024), runtime(0x7ffff000, 1),
       runtime(0x9fffe000, 2)},
  };
  for (size_t m = 0; m < sizeof(maps) / sizeof(maps[0]); ++m) {
    SCOPED_TRACE(m);
    const std::vector<EFI_MEMORY_DESCRIPTOR>& map = maps[m];
    std::vector<uint8_t> bytes = descriptor_bytes(map, 48);
    std::vector<uint8_t> copies(bytes.size());
    uint32_t count = 0;
    ASSERT_EQ(assign_runtime_virtual_addresses(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                               48, copies.data(),
                                               static_cast<uint32_t>(copies.size()), &count),
              EFI_SUCCESS);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // virtual start, end
    for (size_t i = 0; i < map.size(); ++i) {
      if ((map[i].Attribute & EFI_MEMORY_RUNTIME) == 0) {
        continue;
      }
      EFI_MEMORY_DESCRIPTOR d = read_memory_descriptor(bytes.data() + i * 48);
      SCOPED_TRACE(testing::Message() << std::hex << d.PhysicalStart);
      EXPECT_GE(d.VirtualStart, 0x20000000u);
      // A kernel with 64 KiB pages can map a region only if its virtual and physical addresses
      // agree in the low 16 bits.
      EXPECT_EQ(d.VirtualStart % 0x10000, d.PhysicalStart % 0x10000);
      // Matching 2 MiB alignment allows block mappings. A smaller region, or one that starts off
      // such a boundary, has no use for it and is held to the 64 KiB rule alone.
      if (d.PhysicalStart % 0x200000 == 0 && d.NumberOfPages * 4096 >= 0x200000) {
        EXPECT_EQ(d.VirtualStart % 0x200000, 0u);
      }
      ranges.push_back({d.VirtualStart, d.VirtualStart + d.NumberOfPages * 4096});
    }
    EXPECT_EQ(count, ranges.size());
    for (size_t a = 0; a < ranges.size(); ++a) {
      for (size_t b = a + 1; b < ranges.size(); ++b) {
        // The ends are exclusive, so ranges that merely touch are allowed.
        EXPECT_TRUE(ranges[a].second <= ranges[b].first || ranges[b].second <= ranges[a].first)
            << std::hex << ranges[a].first << "-" << ranges[a].second << " and "
            << ranges[b].first << "-" << ranges[b].second;
      }
    }
  }
}

TEST_F(runtime_map, novamap_maps_runtime_regions_one_to_one_and_copies_nothing) {
  opt_novamap = 1;
  std::vector<uint8_t> map = descriptor_bytes(worked_map, 48);
  uint32_t count = 99;
  // Nothing is copied in this mode, so a null runtime map of size 0 is valid and must not count as
  // too small.
  ASSERT_EQ(assign_runtime_virtual_addresses(map.data(), static_cast<uint32_t>(map.size()), 48,
                                             nullptr, 0, &count),
            EFI_SUCCESS);
  EXPECT_EQ(count, 0u);
  for (size_t i = 0; i < worked_map.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR d = read_memory_descriptor(map.data() + i * 48);
    EXPECT_EQ(d.VirtualStart, (worked_map[i].Attribute & EFI_MEMORY_RUNTIME)
                                  ? worked_map[i].PhysicalStart
                                  : FIRMWARE_VIRTUAL)
        << i;
  }
}

TEST_F(runtime_map, the_copy_stops_at_the_runtime_map_size) {
  struct bound_case {
    const char* name;
    uint32_t map_size;      // bytes of the map given; the map holds six descriptors
    uint32_t buffer_size;   // bytes of the runtime map
    EFI_STATUS status;
    uint32_t count;
  };
  // The count tells how many whole descriptors were copied, even on failure: 2 * 48 + 24 bytes
  // hold two. In the last row 287 bytes of map hold five whole descriptors. The sixth is a runtime
  // region, so three of the four remain and the call succeeds.
  const bound_case cases[] = {
      {"room for all four", 6 * 48, 4 * 48, EFI_SUCCESS, 4},
      {"room for three", 6 * 48, 3 * 48, EFI_BUFFER_TOO_SMALL, 3},
      {"room for two and a half", 6 * 48, 2 * 48 + 24, EFI_BUFFER_TOO_SMALL, 2},
      {"no room", 6 * 48, 0, EFI_BUFFER_TOO_SMALL, 0},
      {"a partial last descriptor is no descriptor", 5 * 48 + 47, 4 * 48, EFI_SUCCESS, 3},
  };
  for (const bound_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> map = descriptor_bytes(worked_map, 48);
    // Exactly the block's size, so that a sanitizer sees a write past it.
    std::unique_ptr<uint8_t[]> copies(new uint8_t[c.buffer_size]);
    uint32_t count = 99;
    EXPECT_EQ(assign_runtime_virtual_addresses(map.data(), c.map_size, 48,
                                               c.buffer_size ? copies.get() : nullptr,
                                               c.buffer_size, &count),
              c.status);
    EXPECT_EQ(count, c.count);
  }
  uint32_t count = 99;
  std::vector<uint8_t> map = descriptor_bytes(worked_map, 48);
  // The structure takes 40 bytes, so a stride of 32 would make neighbouring descriptors overlap.
  // It is refused whatever the buffers are.
  EXPECT_EQ(assign_runtime_virtual_addresses(map.data(), 6 * 48, 32, nullptr, 0, &count),
            EFI_INVALID_PARAMETER)
      << "a stride below the structure";
}

TEST_F(runtime_map, allocate_runtime_map_buffer_takes_exactly_the_probed_size) {
  space().descriptor_size = 48;
  void* buffer = nullptr;
  uint32_t size = 0;
  // The probe's size is all that counts, with its stride or without.
  for (bool stride_with_too_small : {true, false}) {
    SCOPED_TRACE(stride_with_too_small);
    space().stride_with_too_small = stride_with_too_small;
    firmware.clear_calls();
    ASSERT_EQ(allocate_runtime_map_buffer(&buffer, &size), EFI_SUCCESS);
    // Room for every descriptor of the map, as if all were runtime regions, so the later copy
    // needs no second allocation.
    EXPECT_EQ(size, space().ranges().size() * 48);
    EXPECT_EQ(firmware.live_pool().at(buffer), size);
    auto pool = firmware.calls_of("AllocatePool");
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].arguments[0], uint64_t(EfiLoaderData));
    // Given back each time, because the failure cases below require an empty pool.
    firmware.boot_services()->FreePool(buffer);
  }
  space().stride_with_too_small = true;

  struct failure_case {
    const char* name;
    bool script_probe;
    EFI_STATUS probe;
    uint64_t stride;
    bool refuse_pool;
    EFI_STATUS status;
  };
  // The probe passes a buffer that is too small on purpose, so only EFI_BUFFER_TOO_SMALL is a
  // usable answer. Even success counts as a failed probe, since it brings no size to rely on. In
  // the last row the probe works and the pool refuses.
  const failure_case failures[] = {
      {"probe answers success", true, EFI_SUCCESS, 48, false, EFI_LOAD_ERROR},
      {"probe fails", true, EFI_DEVICE_ERROR, 48, false, EFI_LOAD_ERROR},
      {"no pool", false, 0, 48, true, EFI_OUT_OF_RESOURCES},
  };
  for (const failure_case& c : failures) {
    SCOPED_TRACE(c.name);
    space().descriptor_size = c.stride;
    if (c.script_probe) {
      firmware.script_status("GetMemoryMap", c.probe);
    }
    firmware.refuse_allocation(c.refuse_pool ? 1 : 0);
    size = 7;
    EXPECT_EQ(allocate_runtime_map_buffer(&buffer, &size), c.status);
    // On failure the caller's size keeps its old value and no block is left behind.
    EXPECT_EQ(size, 7u);
    EXPECT_TRUE(firmware.live_pool().empty());
  }
}

TEST_F(runtime_map, publish_fills_the_placeholders_without_calling_the_firmware) {
  space().set_ranges({{EfiConventionalMemory, space().arena_base(), 0x1000},
                      {EfiRuntimeServicesCode, 0x80200000, 512, RUNTIME},
                      {EfiRuntimeServicesData, 0x9fff1000, 3, RUNTIME}});
  memory_map_record* record = nullptr;
  ASSERT_EQ(fetch_memory_map_record(&record, 0), EFI_SUCCESS);
  placeholder_tree tree;
  std::vector<uint8_t> copies(3 * 48);
  // The record and the runtime count start empty and are set by publishing; the buffer, its size
  // and the tree are given by the caller.
  exit_context context{nullptr, copies.data(), static_cast<uint32_t>(copies.size()), 0,
                       tree.data()};
  // Fetching the record called the firmware, so the calls are cleared to leave only those made
  // while publishing.
  firmware.clear_calls();

  ASSERT_EQ(publish_final_memory_map(record, &context), EFI_SUCCESS);
  // A firmware call between the last GetMemoryMap and ExitBootServices may change the map and make
  // its key stale, so publishing has to manage with what it was given.
  EXPECT_TRUE(firmware.calls().empty());
  EXPECT_EQ(context.memory_map, record);
  EXPECT_EQ(context.runtime_count, 2u);
  EXPECT_EQ(tree.property("tarnu,uefi-mmap-start"),
            reinterpret_cast<uintptr_t>(memory_map_descriptors(record)));
  EXPECT_EQ(tree.property("tarnu,uefi-mmap-size"), 3u * 48);
  EXPECT_EQ(tree.property("tarnu,uefi-mmap-desc-size"), 48u);
  EXPECT_EQ(tree.property("tarnu,uefi-mmap-desc-ver"), 1u);
  // The second descriptor of the record itself has the new address, not just the copy; the tree
  // points the kernel at the record.
  EXPECT_EQ(read_memory_descriptor(memory_map_descriptors(record) + 48).VirtualStart, 0x20000000u);
  firmware.boot_services()->FreePool(record);
}

TEST_F(runtime_map, publish_failures) {
  space().set_ranges({{EfiRuntimeServicesCode, 0x80200000, 512, RUNTIME},
                      {EfiRuntimeServicesData, 0x9fff1000, 3, RUNTIME}});
  struct publish_case {
    const char* name;
    bool with_chosen;
    int size_length;
    uint32_t runtime_room;
  };
  // Each cause is reported as EFI_LOAD_ERROR, also the small buffer, for which the assignment
  // itself returns EFI_BUFFER_TOO_SMALL. Placeholders are overwritten in place, so a value of 4
  // bytes can't go into one of 8. In the last row two runtime regions need 96 bytes and get 48.
  const publish_case cases[] = {
      {"no /chosen", false, 4, 2 * 48},
      {"placeholder of another length", true, 8, 2 * 48},
      {"runtime map too small", true, 4, 48},
  };
  for (const publish_case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_map_record* record = nullptr;
    ASSERT_EQ(fetch_memory_map_record(&record, 0), EFI_SUCCESS);
    placeholder_tree tree(c.with_chosen, c.size_length);
    std::vector<uint8_t> copies(c.runtime_room);
    exit_context context{nullptr, copies.data(), c.runtime_room, 0, tree.data()};
    EXPECT_EQ(publish_final_memory_map(record, &context), EFI_LOAD_ERROR);
    firmware.boot_services()->FreePool(record);
  }
}

// One firmware per case: the exit leaves it exited.
TEST(runtime_map_exit, the_exit_publishes_the_map_that_the_firmware_accepted) {
  for (bool stale_once : {false, true}) {
    SCOPED_TRACE(stale_once ? "after a stale key" : "first exit");
    reset_stub_globals();
    fake_firmware::firmware firmware;
    fake_firmware::memory_space& space = firmware.memory();
    space.set_ranges({{EfiConventionalMemory, space.arena_base(), 0x1000},
                      {EfiRuntimeServicesCode, 0x80200000, 512, RUNTIME}});
    void* buffer = nullptr;
    uint32_t buffer_size = 0;
    ASSERT_EQ(allocate_runtime_map_buffer(&buffer, &buffer_size), EFI_SUCCESS);
    placeholder_tree tree;
    exit_context context{nullptr, buffer, buffer_size, 0, tree.data()};
    int calls = 0;
    if (stale_once) {
      // The map changes between the first fill and the exit: one runtime
      // region gives way to another of the same count.
      firmware.script_status("ExitBootServices", EFI_INVALID_PARAMETER);
      // Set after the runtime map buffer was allocated, so that function's probe is not counted.
      // The first two requests made by finish_boot_services see the old map; the third sees the
      // new one.
      space.before_get_memory_map = [&](fake_firmware::memory_space& memory) {
        if (++calls == 3) {
          // The new map has three descriptors where the buffer was sized for two. It still fits,
          // because only the single runtime descriptor is copied.
          memory.set_ranges({{EfiConventionalMemory, memory.arena_base(), 0x1000},
                             {EfiRuntimeServicesData, 0x9fff1000, 3, RUNTIME},
                             {EfiReservedMemoryType, 0x3000000, 1}});
        }
      };
    }
    ASSERT_EQ(finish_boot_services(firmware.new_handle(), &context, publish_final_memory_map),
              EFI_SUCCESS);
    // After a retry the publish step has run twice. The count must start over each time, or it
    // would be 2 here.
    EXPECT_EQ(context.runtime_count, 1u);
    memory_map_record* record = context.memory_map;
    // The second run must also overwrite the values that the first one put in the tree, so that
    // the size belongs to the accepted map.
    EXPECT_EQ(tree.property("tarnu,uefi-mmap-size"), record->map_size);
    EXPECT_EQ(record->map_size, space.ranges().size() * 48);
    EFI_MEMORY_DESCRIPTOR copied = read_memory_descriptor(static_cast<uint8_t*>(buffer));
    EXPECT_EQ(copied.PhysicalStart, stale_once ? 0x9fff1000u : 0x80200000u);
    // After the retry the region at 0x9fff1000 comes first and keeps its offset 0x1000 from the
    // base. Addresses are handed out from 0x20000000 again, not from where the first run stopped.
    EXPECT_EQ(copied.VirtualStart, stale_once ? 0x20001000u : 0x20000000u);

    // The firmware takes the runtime map as it is.
    EXPECT_EQ(firmware.runtime_services()->SetVirtualAddressMap(
                  context.runtime_count * record->desc_size, record->desc_size, record->desc_ver,
                  static_cast<EFI_MEMORY_DESCRIPTOR*>(buffer)),
              EFI_SUCCESS);
  }
  // The last case's firmware was destroyed with the loop body, so the stub's globals are reset
  // before another test runs.
  reset_stub_globals();
}
