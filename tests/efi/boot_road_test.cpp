// The whole UEFI road against the fake firmware: the entry with every real
// step, up to the re-entry into the boot core (which here jumps back to the
// test) or back to the firmware with a status.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <memory>
#include <string>
#include <vector>

#include "efi/entry.h"
#include "efi/graphics/output.h"
#include "efi/memory_map.h"
#include "efi/processor_state.h"
#include "efi/uefi/protocols/loaded_image.h"
#include "fake_firmware/fake_graphics.h"
#include "fake_firmware/fake_image.h"
#include "fake_firmware/fake_memory.h"
#include "fake_firmware/fake_processor.h"
#include "fake_firmware/fake_resume.h"
#include "test_support.h"

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t KERNEL_REGION_PAGES = 0x2000000 / PAGE;

class boot_road : public efi_test {
 protected:
  boot_road() {
    fake_image::reset();
    image_ = firmware.new_handle();
    firmware.install_protocol(image_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);
    set_options(u"console=ttyAMA0 root=/dev/vda");
  }
  ~boot_road() override { fake_image::reset(); }

  void set_options(const std::u16string& options) {
    options_ = options;
    loaded_image_.LoadOptions = options_.data();
    loaded_image_.LoadOptionsSize = static_cast<uint32_t>(2 * options_.size());
  }

  // True when the road reached the boot core; status_ holds what it returned otherwise.
  bool run() {
    status_ = EFI_SUCCESS;
    return fake_firmware::run_until_resume(
        [&] { status_ = uefi_image_entry(image_, firmware.system_table()); }, &resumed_);
  }

  std::vector<std::string> installed_tables() const {
    std::vector<std::string> names;
    const EFI_SYSTEM_TABLE* table = firmware_system_table;
    for (UINTN index = 0; index < table->NumberOfTableEntries; ++index) {
      const EFI_GUID& guid = table->ConfigurationTable[index].VendorGuid;
      names.push_back(fake_firmware::same_guid(guid, processor_state_table_guid)   ? "processor state"
                      : fake_firmware::same_guid(guid, reservation_list_head_guid) ? "reservation list"
                      : fake_firmware::same_guid(guid, memory_map_record_guid)     ? "memory map"
                      : fake_firmware::same_guid(guid, screen_record_guid)         ? "screen"
                                                                                   : "other");
    }
    return names;
  }

  uint64_t loader_pages() { return firmware.memory().pages_of_type(EfiLoaderData); }

  EFI_HANDLE image_ = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
  std::u16string options_;
  fake_firmware::resume_record resumed_;
  EFI_STATUS status_ = EFI_SUCCESS;
};

TEST_F(boot_road, reaches_the_boot_core_with_everything_prepared) {
  ASSERT_TRUE(run()) << firmware.console_utf8();
  EXPECT_TRUE(firmware.memory().exited());
  // The kernel address is the reserved base + 0x8000: the kept 32 MiB start
  // 0x5000 below it.
  EXPECT_EQ(resumed_.kernel_address % 0x200000, 0x8000u);
  const fake_firmware::memory_range* region =
      firmware.memory().range_at(resumed_.kernel_address - 0x5000);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region->type, EfiLoaderData);
  EXPECT_LE(region->start, resumed_.kernel_address - 0x5000);
  EXPECT_GE(region->start + region->pages * PAGE, resumed_.kernel_address - 0x5000 + 0x2000000);
  // The tables in the order of preparation, the memory map last.
  EXPECT_EQ(installed_tables(),
            (std::vector<std::string>{"processor state", "reservation list", "memory map"}));
  // The tree as handed over: packed, with the command line.
  ASSERT_EQ(fdt_check_header(resumed_.tree_bytes.data()), 0);
  EXPECT_EQ(resumed_.tree_size, fdt_totalsize(resumed_.tree_bytes.data()));
  int chosen = fdt_path_offset(resumed_.tree_bytes.data(), "/chosen");
  const char* bootargs =
      static_cast<const char*>(fdt_getprop(resumed_.tree_bytes.data(), chosen, "bootargs", nullptr));
  ASSERT_NE(bootargs, nullptr);
  EXPECT_STREQ(bootargs, "console=ttyAMA0 root=/dev/vda");
  EXPECT_NE(firmware.console_utf8().find("EFI stub: Booting Tarnu Kernel...\r\n"), std::string::npos);
}

// UEFI promises the map's size with EFI_BUFFER_TOO_SMALL, not its stride:
// room is sized with at least the structure's, and the final map's stride
// and version go to SetVirtualAddressMap.
class boot_road_stride : public boot_road, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(boot_road_stride, reported_only_with_the_filled_map) {
  const uint64_t stride = GetParam();
  fake_firmware::memory_space& memory = firmware.memory();
  auto ranges = memory.ranges();
  ranges.push_back(
      {EfiRuntimeServicesData, memory.arena_end() + 0x200000, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME});
  memory.set_ranges(ranges);
  memory.stride_with_too_small = false;
  memory.descriptor_size = stride;
  memory.descriptor_version = 2;
  ASSERT_TRUE(run()) << firmware.console_utf8();
  const memory_map_record* record =
      static_cast<const memory_map_record*>(firmware.configuration_table(memory_map_record_guid));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->desc_size, stride);
  const auto& calls = memory.virtual_map_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].status, EFI_SUCCESS);
  EXPECT_EQ(calls[0].map_size, stride);  // the one runtime descriptor
  EXPECT_EQ(calls[0].descriptor_size, stride);
  EXPECT_EQ(calls[0].descriptor_version, 2u);
}

INSTANTIATE_TEST_SUITE_P(strides, boot_road_stride, ::testing::Values(40, 48, 64));

// Failures go back to the firmware with their status; the kernel region is
// freed, and what was installed on the way stays.
TEST_F(boot_road, refused_exit_returns_and_frees_the_kernel_region) {
  firmware.script_status("ExitBootServices", EFI_DEVICE_ERROR);
  EXPECT_FALSE(run());
  EXPECT_EQ(status_, EFI_LOAD_ERROR);
  EXPECT_FALSE(firmware.memory().exited());
  EXPECT_EQ(loader_pages(), 0u);  // the kernel region and the tree buffer went back
  EXPECT_EQ(installed_tables(),
            (std::vector<std::string>{"processor state", "reservation list", "memory map"}));
  EXPECT_NE(firmware.console_utf8().find("EFI stub: ERROR: Exit boot services failed.\r\n"),
            std::string::npos);
}

// A screen record made on the way is removed again when the boot fails.
TEST_F(boot_road, screen_record_goes_when_the_device_tree_step_fails) {
  fake_firmware::graphics_output output({fake_firmware::bgr_mode(800, 600)}, 0);
  output.install(firmware, true);
  firmware.script_status("ExitBootServices", EFI_DEVICE_ERROR);
  EXPECT_FALSE(run());
  EXPECT_EQ(status_, EFI_LOAD_ERROR);
  EXPECT_EQ(installed_tables(),
            (std::vector<std::string>{"processor state", "reservation list", "memory map"}));
}

TEST_F(boot_road, screen_record_in_its_place_on_the_way_to_the_kernel) {
  fake_firmware::graphics_output output({fake_firmware::bgr_mode(800, 600)}, 0);
  output.install(firmware, true);
  ASSERT_TRUE(run()) << firmware.console_utf8();
  EXPECT_EQ(installed_tables(), (std::vector<std::string>{"processor state", "screen", "reservation list",
                                                          "memory map"}));
}

TEST_F(boot_road, processor_without_lpae_stops_before_any_other_step) {
  fake_firmware::processor.id_mmfr0 = 0x10201104;  // VMSA field 4: no long descriptors
  EXPECT_FALSE(run());
  EXPECT_EQ(status_, EFI_UNSUPPORTED);
  EXPECT_EQ(loader_pages(), 0u);
  EXPECT_TRUE(installed_tables().empty());
  EXPECT_EQ(firmware.count_calls("LocateHandle"), 0);
}

TEST_F(boot_road, kernel_too_large_is_refused_before_any_allocation) {
  fake_image::set_unpacked_size(0x2000000 - 0x5000 + 1);
  EXPECT_FALSE(run());
  EXPECT_EQ(status_, EFI_LOAD_ERROR);
  EXPECT_EQ(firmware.count_calls("AllocatePool"), 0);
  EXPECT_EQ(firmware.count_calls("AllocatePages"), 0);
  EXPECT_TRUE(firmware.live_pool().empty());
  EXPECT_NE(firmware.console_utf8().find(
                "EFI stub: ERROR: Kernel of 0x1ffb001 bytes does not fit in its 0x1ffb000-byte region"),
            std::string::npos);
}

}  // namespace
