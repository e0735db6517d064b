/*
 * Checks how allocate_pages_below and free_pages_range turn byte sizes into whole pages, and how a
 * highest address becomes the maximum handed to the firmware. Most cases script a failing status,
 * so the call is recorded and its arguments can be read without memory changing hands. One test
 * allocates and frees for real in the fake memory, where page counts by type show that both
 * functions round alike.
 */
#include "efi/page_allocation.h"

#include <gtest/gtest.h>

#include "efi/uefi/memory.h"
#include "test_support.h"

namespace {

constexpr uint64_t PAGE = EFI_PAGE_SIZE;

class page_allocation : public efi_test {
 protected:
  uint64_t base() { return firmware.memory().arena_base(); }
};

}  // namespace

TEST_F(page_allocation, allocate_pages_below_asks_for_whole_pages_under_the_limit) {
  struct limit_case {
    uint32_t size;
    uint32_t highest;
    uint64_t pages;
    uint64_t limit;  // the max address handed to the firmware
  };
  // The limit is the last byte of the last whole page at or below the highest address. For
  // 0x40000ffe, adding 1 and rounding down gives 0x40000000, so the limit is 0x3fffffff; for
  // 0x40000fff the page is complete and the limit stays.
  const limit_case cases[] = {
      {1, 0xffffffff, 1, 0xffffffff},       {4096, 0x5fffffff, 1, 0x5fffffff},
      {4097, 0x60000000, 2, 0x5fffffff},    {0x200000, 0x40000fff, 512, 0x40000fff},
      {0x200000, 0x40000ffe, 512, 0x3fffffff}, {0xfffff000, 0xffffffff, 0xfffff, 0xffffffff},
      {10, 0xfff, 1, 0xfff},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.size << " below " << c.highest);
    firmware.clear_calls();
    firmware.script_status("AllocatePages", EFI_NOT_FOUND);
    uint32_t address = 0x1234;
    EXPECT_EQ(allocate_pages_below(c.size, &address, c.highest), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0x1234u) << "written only on success";
    auto calls = firmware.calls_of("AllocatePages");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments[0], uint64_t(AllocateMaxAddress));
    EXPECT_EQ(calls[0].arguments[1], uint64_t(EfiLoaderData));
    EXPECT_EQ(calls[0].arguments[2], c.pages);
    EXPECT_EQ(calls[0].arguments[4], c.limit);
  }
}

TEST_F(page_allocation, allocate_pages_below_refuses_what_no_page_can_hold) {
  // A size that rounds past 4 GiB, and a highest address inside the first page.
  const uint32_t sizes[] = {0xfffff001, 0xffffffff, 16};
  // Size 0xfffff001 rounds up to 0x100000000, which 32 bits can't hold. A highest address of 0xffe
  // leaves no complete page below it, since page 0 ends at 0xfff.
  const uint32_t highest[] = {0xffffffff, 0xffffffff, 0xffe};
  for (int i = 0; i < 3; ++i) {
    uint32_t address = 0;
    EXPECT_EQ(allocate_pages_below(sizes[i], &address, highest[i]), EFI_OUT_OF_RESOURCES) << i;
  }
  EXPECT_EQ(firmware.count_calls("AllocatePages"), 0);
}

TEST_F(page_allocation, allocations_land_below_the_highest_address) {
  const uint32_t highest = static_cast<uint32_t>(base() + 0x800000 - 1);
  uint32_t low = 0, any = 0;
  ASSERT_EQ(allocate_pages_below(0x200000, &low, highest), EFI_SUCCESS);
  // The fake serves the request from the top, so the 2 MiB end exactly at the limit.
  EXPECT_EQ(low, highest + 1 - 0x200000);
  ASSERT_EQ(allocate_pages_below(5000, &any, 0xffffffff), EFI_SUCCESS);
  EXPECT_EQ(any % PAGE, 0u);
  EXPECT_EQ(firmware.memory().range_at(any)->type, uint32_t(EfiLoaderData));
  EXPECT_EQ(firmware.memory().pages_of_type(EfiLoaderData), 512u + 2u);

  EXPECT_EQ(free_pages_range(0x200000, low), EFI_SUCCESS);
  EXPECT_EQ(free_pages_range(5000, any), EFI_SUCCESS);
  EXPECT_EQ(firmware.memory().pages_of_type(EfiLoaderData), 0u);
}

TEST_F(page_allocation, free_pages_range_frees_the_pages_that_hold_size_bytes) {
  struct free_case {
    uint32_t size;
    int calls;
    uint64_t pages;
  };
  // Size 0 must not reach the firmware. For 0xffffffff the round-up needs more than 32 bits:
  // adding 0xfff in 32 bits would wrap to 0xffe and give 0 pages instead of 0x100000.
  const free_case cases[] = {{0, 0, 0}, {1, 1, 1}, {4096, 1, 1}, {4097, 1, 2},
                             {0xffffffff, 1, 0x100000}};
  for (const free_case& c : cases) {
    SCOPED_TRACE(c.size);
    firmware.clear_calls();
    firmware.script_status("FreePages", EFI_DEVICE_ERROR, c.calls);
    EFI_STATUS status = free_pages_range(c.size, 0x40000000);
    auto calls = firmware.calls_of("FreePages");
    ASSERT_EQ(static_cast<int>(calls.size()), c.calls);
    if (c.calls == 0) {
      EXPECT_EQ(status, EFI_SUCCESS);
      continue;
    }
    EXPECT_EQ(status, EFI_DEVICE_ERROR) << "the firmware's status is passed back";
    EXPECT_EQ(calls[0].arguments[0], 0x40000000u);
    EXPECT_EQ(calls[0].arguments[1], c.pages);
  }
}
