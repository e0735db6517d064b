/*
 * Runs the first-fit page allocator and the kernel region reservation against a fake firmware
 * whose memory map each test lays out by hand. A test sets the ranges or scripts a failure, calls
 * the function, then compares the status and outputs, the recorded firmware calls, the console
 * text or the map that results. The fake keeps its state from one call to the next, so the
 * table-driven tests reset what they compare at the start of each case. Pool memory is checked as
 * well, because the memory map is fetched into a pool record that has to be gone afterwards.
 */
#include "efi/kernel_placement.h"

#include <gtest/gtest.h>

#include "efi/page_allocation.h"
#include "test_support.h"

namespace {

using fake_firmware::memory_range;
constexpr uint64_t PAGE = EFI_PAGE_SIZE;
// Write-back like ordinary RAM, plus the attribute for memory that may be removed at run time.
constexpr uint64_t HOT_PLUGGABLE = EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE;

class kernel_placement : public efi_test {
 protected:
  fake_firmware::memory_space& space() { return firmware.memory(); }
  uint64_t base() { return space().arena_base(); }
};

// Lower case without leading zeros, because the result is compared with console text character by
// character. The longest value needs 19 bytes: two for 0x, sixteen digits and the terminator.
std::string hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

TEST_F(kernel_placement, first_fit_takes_the_first_range_in_map_order_that_fits) {
  struct fit_case {
    const char* name;
    std::vector<memory_range> map;
    uint32_t size;
    uint32_t alignment;
    uint32_t minimum;
    int refused_allocations;  // AllocatePages answers EFI_NOT_FOUND this often first
    EFI_STATUS status;
    // Zero in the failing rows, where it is not compared: the output must then still hold its
    // marker.
    uint64_t address;
  };
  // In the alignment row, three pages from 0x10001000 end at 0x10004000, but the start rounds up
  // to 0x10002000 and 0x3000 more bytes would end at 0x10005000. The second range holds 0x20002000
  // to 0x20005000 and ends at 0x20006000. At the limit, 0xffffd000 + 0x3000 is exactly 4 GiB and
  // passes, while 0xffffe000 + 0x3000 goes one page beyond. In the wrap rows, 2^52 pages are 2^64
  // bytes, which is 0 in 64 bits, and rounding 0xfffffffffff01000 up to 2 MiB gives 0 too.
  const fit_case cases[] = {
      {"a small first range is passed over",
       {{EfiConventionalMemory, 0x10000000, 2}, {EfiConventionalMemory, 0x20000000, 8}},
       0x3000, 0x1000, 0, 0, EFI_SUCCESS, 0x20000000},
      {"map order, not address order",
       {{EfiConventionalMemory, 0x30000000, 8}, {EfiConventionalMemory, 0x20000000, 8}},
       0x3000, 0x1000, 0, 0, EFI_SUCCESS, 0x30000000},
      {"only conventional memory",
       {{EfiBootServicesData, 0x10000000, 8}, {EfiACPIReclaimMemory, 0x18000000, 8},
        {EfiConventionalMemory, 0x20000000, 8}},
       0x3000, 0x1000, 0, 0, EFI_SUCCESS, 0x20000000},
      {"hot-pluggable memory is never taken",
       {{EfiConventionalMemory, 0x40000000, 0x10000, HOT_PLUGGABLE},
        {EfiConventionalMemory, 0x20000000, 8}},
       0x3000, 0x1000, 0, 0, EFI_SUCCESS, 0x20000000},
      {"fits by page count, not once aligned",
       {{EfiConventionalMemory, 0x10001000, 3}, {EfiConventionalMemory, 0x20001000, 5}},
       0x3000, 0x2000, 0, 0, EFI_SUCCESS, 0x20002000},
      {"size rounds up to whole pages",
       {{EfiConventionalMemory, 0x10000000, 2}, {EfiConventionalMemory, 0x20000000, 3}},
       0x2001, 0x1000, 0, 0, EFI_SUCCESS, 0x20000000},
      {"alignment below a page counts as a page",
       {{EfiConventionalMemory, 0x10000000, 1}}, 0x1000, 16, 0, 0, EFI_SUCCESS, 0x10000000},
      {"minimum address moves the start",
       {{EfiConventionalMemory, 0x10000000, 8}}, 0x3000, 0x1000, 0x10004000, 0, EFI_SUCCESS,
       0x10004000},
      {"minimum address leaves too little",
       {{EfiConventionalMemory, 0x10000000, 8}}, 0x3000, 0x1000, 0x10006000, 0, EFI_NOT_FOUND, 0},
      {"memory at 4 GiB and above is skipped",
       {{EfiConventionalMemory, 0x100000000ull, 0x10000}, {EfiConventionalMemory, 0x20000000, 8}},
       0x3000, 0x1000, 0, 0, EFI_SUCCESS, 0x20000000},
      {"an allocation that would cross 4 GiB is skipped",
       {{EfiConventionalMemory, 0xffffe000, 0x10000}, {EfiConventionalMemory, 0x20000000, 8}},
       0x3000, 0x1000, 0, 0, EFI_SUCCESS, 0x20000000},
      {"an allocation that ends at 4 GiB is taken",
       {{EfiConventionalMemory, 0xffffd000, 0x10000}}, 0x3000, 0x1000, 0, 0, EFI_SUCCESS,
       0xffffd000},
      // Refused, so that the fake need not hold 2^64 bytes: the one call shows
      // that the range was found to fit.
      {"a page count past 4 GiB does not wrap",
       {{EfiConventionalMemory, 0x1000, 0x10000000000000ull}}, 0x3000, 0x200000, 0, 1,
       EFI_NOT_FOUND, 0},
      {"a range at the top of the 64-bit space does not wrap round to 0",
       {{EfiConventionalMemory, 0xfffffffffff01000ull, 0x1000}}, 0x3000, 0x200000, 0, 0,
       EFI_NOT_FOUND, 0},
      {"a refused allocation moves on to the next fit",
       {{EfiConventionalMemory, 0x10000000, 8}, {EfiConventionalMemory, 0x20000000, 8}},
       0x3000, 0x1000, 0, 1, EFI_SUCCESS, 0x20000000},
      {"every fit refused",
       {{EfiConventionalMemory, 0x10000000, 8}, {EfiConventionalMemory, 0x20000000, 8}},
       0x3000, 0x1000, 0, 2, EFI_NOT_FOUND, 0},
      {"nothing fits", {{EfiConventionalMemory, 0x10000000, 2}}, 0x3000, 0x1000, 0, 0,
       EFI_NOT_FOUND, 0},
  };
  // The descriptor structure is 40 bytes, but firmware may report a larger stride; 48 catches code
  // that steps through the map by the structure's size.
  for (uint64_t stride : {40u, 48u}) {
    for (const fit_case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", stride " << stride);
      space().descriptor_size = stride;
      // Laid out afresh each time, since a successful run turns part of the map into loader data.
      space().set_ranges(c.map);
      firmware.clear_calls();
      firmware.script_status("AllocatePages", EFI_NOT_FOUND, c.refused_allocations);
      uint32_t address = 0x1234;
      EXPECT_EQ(allocate_first_fit_above(c.size, c.alignment, &address, c.minimum), c.status);
      // The marker survives a failure: the output is written only on success.
      EXPECT_EQ(address, c.status == EFI_SUCCESS ? c.address : 0x1234u);
      auto allocations = firmware.calls_of("AllocatePages");
      if (c.status == EFI_SUCCESS) {
        ASSERT_FALSE(allocations.empty());
        // The last call is the one that succeeded, after any refused ones. It must ask for an
        // exact address, as the choice was already made from the map.
        EXPECT_EQ(allocations.back().arguments[0], uint64_t(AllocateAddress));
        EXPECT_EQ(allocations.back().arguments[1], uint64_t(EfiLoaderData));
        // For 0x2001 bytes this is (0x2001 + 0xfff) / 0x1000 = 3 pages.
        EXPECT_EQ(allocations.back().arguments[2], (c.size + PAGE - 1) / PAGE);
        EXPECT_EQ(space().range_at(c.address)->type, uint32_t(EfiLoaderData));
      }
      // One call for each scripted refusal plus the successful one, so a range that does not fit
      // must be rejected from the map alone, without trying it on the firmware.
      EXPECT_EQ(static_cast<int>(allocations.size()),
                c.refused_allocations + (c.status == EFI_SUCCESS ? 1 : 0));
      EXPECT_TRUE(firmware.live_pool().empty()) << "the map's record is freed";
    }
  }
  EXPECT_EQ(firmware.bad_frees(), 0);
}

TEST_F(kernel_placement, first_fit_passes_on_a_map_failure) {
  // A size probe is expected to answer EFI_BUFFER_TOO_SMALL, so success here is a broken answer
  // and becomes EFI_LOAD_ERROR.
  firmware.script_status("GetMemoryMap", EFI_SUCCESS);
  uint32_t address = 0;
  EXPECT_EQ(allocate_first_fit_above(0x1000, 0x1000, &address, 0), EFI_LOAD_ERROR);
  // Now the probe works but the pool block for the map is refused, and that status comes through
  // unchanged.
  firmware.refuse_allocation(1);
  EXPECT_EQ(allocate_first_fit_above(0x1000, 0x1000, &address, 0), EFI_OUT_OF_RESOURCES);
  // Covers both calls above, as the recorded calls are not cleared between them.
  EXPECT_EQ(firmware.count_calls("AllocatePages"), 0);
  EXPECT_EQ(firmware.console_utf8(), "") << "no message of its own";
}

TEST_F(kernel_placement, reserve_keeps_32_mib_above_a_2_mib_aligned_base) {
  struct placement_case {
    uint32_t offset;  // of the free memory above a 2 MiB boundary
    uint32_t base;    // relative to that boundary
    uint64_t freed_below;
    uint64_t freed_above;
    bool rounded_up;
  };
  // The kept region begins 0x3000 above the base, so the base stays at the boundary as long as
  // free memory starts no higher than that. Offset 0x3000 just fits and frees nothing below.
  // Offset 0x4000 is one page too late: the base moves up to 0x200000 and the region to 0x203000,
  // which leaves (0x203000 - 0x4000) / 0x1000 = 511 pages below and 1 above. In each row the two
  // counts add up to 512 pages, the 2 MiB by which the 34 MiB allocated exceed the 32 MiB kept.
  const placement_case cases[] = {
      {0, 0, 3, 509, false},
      {0x1000, 0, 2, 510, false},
      {0x3000, 0, 0, 512, false},
      {0x4000, 0x200000, 511, 1, true},
      {0x100000, 0x200000, 259, 253, true},
      {0x1ff000, 0x200000, 4, 508, true},
  };
  // High enough for the DEBUG line, which the default threshold holds back.
  log_threshold = 10;
  for (const placement_case& c : cases) {
    SCOPED_TRACE(hex(c.offset));
    // The offsets are measured from a 2 MiB boundary only while the arena base is itself a
    // multiple of 2 MiB.
    const uint64_t boundary = base() + 0x400000;
    const uint64_t free_start = boundary + c.offset;
    space().set_ranges({{EfiReservedMemoryType, base(), 0x400000 / PAGE},
                        {EfiConventionalMemory, free_start, 0x4000000 / PAGE}});
    firmware.clear_calls();
    firmware.clear_console();
    uint32_t kernel = 0, reserve = 0, size = 0;
    ASSERT_EQ(reserve_kernel_region(&kernel, &reserve, &size), EFI_SUCCESS);

    const uint64_t kernel_base = boundary + c.base;
    EXPECT_EQ(kernel, kernel_base + 0x8000);
    EXPECT_EQ(reserve, kernel_base + 0x3000);
    EXPECT_EQ(size, 0x2000000u);
    // The region starts less than 2 MiB into the free memory, so the spare 2 MiB cover the shift
    // and leave at least one page over at the end.
    EXPECT_GE(reserve, free_start);
    EXPECT_LT(reserve, free_start + 0x200000);

    auto frees = firmware.calls_of("FreePages");
    // With nothing below the region there must be no call for zero pages; the tail is freed in
    // every row.
    ASSERT_EQ(frees.size(), c.freed_below ? 2u : 1u);
    if (c.freed_below) {
      EXPECT_EQ(frees[0].arguments[0], free_start);
      EXPECT_EQ(frees[0].arguments[1], c.freed_below);
    }
    EXPECT_EQ(frees.back().arguments[0], reserve + 0x2000000ull);
    EXPECT_EQ(frees.back().arguments[1], c.freed_above);
    // Exactly the kept region stays allocated.
    EXPECT_EQ(space().pages_of_type(EfiLoaderData), 0x2000000 / PAGE);
    EXPECT_EQ(space().range_at(reserve)->type, uint32_t(EfiLoaderData));
    // The range begins at the reserve address itself, so nothing below it is still held.
    EXPECT_EQ(space().range_at(reserve)->start, reserve);
    EXPECT_EQ(space().range_at(reserve + 0x2000000ull - 1)->type, uint32_t(EfiLoaderData));
    EXPECT_EQ(space().range_at(reserve + 0x2000000ull)->type, uint32_t(EfiConventionalMemory));

    std::string expected;
    // The notice is due only when the base moved up. The comparison is exact, so the order of the
    // messages and their line ends count as well.
    if (c.rounded_up) {
      expected += "EFI stub: Free memory starts at " + hex(free_start) +
                  ", setting kernel_base to " + hex(kernel_base) + "\r\n";
    }
    expected += "EFI stub: DEBUG: image addr == " + hex(kernel) + ", reserve_addr == " +
                hex(reserve) + "\r\n";
    EXPECT_EQ(firmware.console_utf8(), expected);
    EXPECT_TRUE(firmware.live_pool().empty());
  }
}

TEST_F(kernel_placement, reserve_messages_follow_the_log_threshold) {
  // Starting 0x4000 above the arena base forces the kernel base up, so the notice is due while
  // log_threshold keeps its default.
  space().set_ranges({{EfiConventionalMemory, base() + 0x4000, 0x4000000 / PAGE}});
  uint32_t kernel = 0, reserve = 0, size = 0;
  ASSERT_EQ(reserve_kernel_region(&kernel, &reserve, &size), EFI_SUCCESS);
  EXPECT_EQ(firmware.console_utf8().find("DEBUG"), std::string::npos);
  EXPECT_NE(firmware.console_utf8().find("Free memory starts at"), std::string::npos);
}

TEST_F(kernel_placement, reserve_fails_when_34_mib_do_not_fit) {
  // 0x2200000 bytes are 8704 pages and this range has 8703, one too few. The second range is large
  // enough but starts at 4 GiB, out of reach.
  space().set_ranges({{EfiConventionalMemory, base(), 0x2200000 / PAGE - 1},
                      {EfiConventionalMemory, 0x100000000ull, 0x100000}});
  // Three different markers, so that an output written on failure shows.
  uint32_t kernel = 1, reserve = 2, size = 3;
  EXPECT_EQ(reserve_kernel_region(&kernel, &reserve, &size), EFI_NOT_FOUND);
  EXPECT_EQ(kernel, 1u);
  EXPECT_EQ(reserve, 2u);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(firmware.console_utf8(),
            "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
  // No pages were obtained, so there is nothing to give back.
  EXPECT_EQ(firmware.count_calls("FreePages"), 0);
  EXPECT_TRUE(firmware.live_pool().empty());
}
