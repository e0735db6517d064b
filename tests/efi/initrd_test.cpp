/*
 * Runs acquire_initrd() against a fake firmware and checks what it leaves behind: the status, the
 * published table, loader pages, pool blocks and console text. The ramdisk can come from a
 * LoadFile2 device or from files named by "initrd=" options, and the tests show that the device is
 * tried first and which answers lead on to the files. The fixture sets up both sources, and its
 * acquire() takes baselines just before the call, so that page and file-open counts cover that one
 * run. Tests with tables of cases reuse one firmware, so each pass first puts back what the pass
 * before it changed.
 */
#include "efi/initrd.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "efi/configuration_table.h"
#include "efi/uefi/protocols/loaded_image.h"
#include "efi/uefi/protocols/tcg2.h"
#include "fake_firmware/fake_file_system.h"
#include "fake_firmware/fake_load_file2.h"
#include "test_support.h"

namespace {

// These texts are compared byte for byte with the console output, so the "\r\n" endings and the
// order of concatenation matter.
const std::string LOADED_FROM_DEVICE =
    "EFI stub: Loaded initrd from TARNU_EFI_INITRD_MEDIA_GUID device path\r\n";
const std::string MEASURED = "EFI stub: Measured initrd data into PCR 9\r\n";
const std::string LOADED_FROM_FILES = "EFI stub: Loaded initrd from command line option\r\n";

// The step's closing error line. Where a loader prints its own message first, the tests put that
// text in front of this one.
std::string failed_to_load(EFI_STATUS status) {
  return "EFI stub: ERROR: Failed to load initrd: 0x" + status_hex(status) + "\r\n";
}

// A file whose reads fail after its first 4096 bytes.
void file_entry_failing(fake_firmware::file_entry& entry) {
  // The cap on a single read makes the failure fall on a read boundary: a 9000-byte file delivers
  // 4096 bytes and then fails on the next read, when part of the data is already in memory.
  entry.read_limit = 4096;
  entry.read_status = EFI_DEVICE_ERROR;
  entry.fail_after = 4096;
}

// Byte i is (7i + 3) mod 256: 3, 10, 17 and so on, with index 37 wrapping from 262 to 6. The
// content depends on the position alone, so any test can rebuild the expected bytes from the size.
std::vector<uint8_t> ramdisk_bytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

// The 24 bytes of the initial-ramdisk device path, as the UEFI encoding has
// them.
const std::vector<uint8_t> INITRD_DEVICE_PATH = {
    0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
    0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};

// Fixture with one boot volume, one loaded image and at most one LoadFile2 device. By default the
// image names an empty file and no device exists; a test adds a device with device() or other
// options with use_options() before it calls acquire().
class initrd : public efi_test {
 protected:
  // The image's volume holds an empty file that "initrd=" names: the file
  // road finds no ramdisk there, and the file's opening shows that it ran.
  initrd() : boot_volume_(firmware, u"VenHw(boot)") {
    boot_volume_.add_file(u"fallback", {});
    loaded_image_.DeviceHandle = boot_volume_.handle();
    loaded_image_.LoadOptions = const_cast<char16_t*>(FALLBACK_OPTIONS);
    // LoadOptionsSize is in bytes. The array holds 15 characters and a terminator, 32 bytes, and
    // taking off 2 leaves the 30 bytes of text without the terminator.
    loaded_image_.LoadOptionsSize = sizeof(FALLBACK_OPTIONS) - 2;
  }

  // Load options of the image (UTF-16, no terminator).
  void use_options(const std::u16string& options) {
    // The image keeps a bare pointer into options_, so the text has to live in the fixture rather
    // than in the caller's temporary. The size is in bytes: the 12 characters of "initrd=first"
    // give 24.
    options_ = options;
    loaded_image_.LoadOptions = options_.data();
    loaded_image_.LoadOptionsSize = static_cast<UINT32>(2 * options_.size());
  }

  // How often the file road ran since acquire().
  size_t file_road_runs() const { return boot_volume_.opened_paths().size() - opened_before_; }

  // The one device of a test, its answers reset to the plain ones.
  fake_firmware::load_file2_device& device(size_t size) {
    // Created on first use, so a test that doesn't call this has no LoadFile2 device at all. Later
    // calls return the same object with new data, which keeps a single device on the path through
    // a loop of cases.
    if (!device_) {
      device_ = std::make_unique<fake_firmware::load_file2_device>(
          firmware, TARNU_EFI_INITRD_MEDIA_GUID, ramdisk_bytes(size));
    }
    device_->data = ramdisk_bytes(size);
    // Clears overrides that an earlier case may have set. Callers therefore change the answers
    // after this call, on the reference it returns.
    device_->query_status.reset();
    device_->queried_size.reset();
    device_->read_status = EFI_SUCCESS;
    device_->read_size.reset();
    return *device_;
  }

  // The baselines must be read before acquire_initrd() runs, since pages_taken() and
  // file_road_runs() subtract them. The call log is cleared too, but the console is not: a test
  // that acquires more than once clears it itself. The default limit admits any address that fits
  // 32 bits.
  EFI_STATUS acquire(uint32_t highest = 0xffffffff) {
    firmware.clear_calls();
    opened_before_ = boot_volume_.opened_paths().size();
    loaded_pages_ = firmware.memory().pages_of_type(EfiLoaderData);
    return acquire_initrd(&loaded_image_, highest);
  }

  // Null when no table is installed under the GUID, so callers assert on the pointer before they
  // read base or size.
  const initrd_table* published() const {
    return static_cast<const initrd_table*>(lookup_configuration_table(TARNU_EFI_INITRD_MEDIA_GUID));
  }
  // The table stores 32-bit addresses, and the fake firmware's memory can be read at those same
  // addresses in the test process. Widening to uintptr_t first gives the pointer its full width.
  const uint8_t* at(uint32_t address) const {
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
  }
  // EfiLoaderData pages taken by this step (the ramdisk's), since acquire().
  int64_t pages_taken() {
    // Both counts are converted before the subtraction, so a run that frees more than it takes
    // shows as a negative number instead of a huge unsigned one. The table's own pool block does
    // not show up here.
    return static_cast<int64_t>(firmware.memory().pages_of_type(EfiLoaderData)) -
           static_cast<int64_t>(loaded_pages_);
  }

  static constexpr char16_t FALLBACK_OPTIONS[] = u"initrd=fallback";
  // Backing store for LoadOptions; changing it by any way other than use_options() can leave the
  // image with a dangling pointer or an old size.
  std::u16string options_;
  fake_firmware::volume boot_volume_;
  size_t opened_before_ = 0;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
  std::unique_ptr<fake_firmware::load_file2_device> device_;
  uint64_t loaded_pages_ = 0;
};

}  // namespace

TEST_F(initrd, noinitrd_looks_for_nothing) {
  // Both sources could deliver here, the device and the default "initrd=" file, so the empty call
  // log shows that the option is checked before any firmware service is used.
  device(100);
  opt_noinitrd = 1;
  EXPECT_EQ(acquire(), EFI_SUCCESS);
  EXPECT_TRUE(firmware.calls().empty());
  EXPECT_EQ(published(), nullptr);
  EXPECT_TRUE(firmware.console_pieces().empty());
}

// An empty file counts as no ramdisk: the file is opened, but the step still succeeds without a
// table, pages or a message.
TEST_F(initrd, no_device_and_no_files_is_silent) {
  EXPECT_EQ(acquire(), EFI_SUCCESS);
  EXPECT_EQ(file_road_runs(), 1u);
  EXPECT_EQ(published(), nullptr);
  EXPECT_EQ(pages_taken(), 0);
  EXPECT_TRUE(firmware.console_pieces().empty());
}

TEST_F(initrd, device_ramdisk_is_loaded_measured_and_published) {
  firmware.install_tcg2();
  device(5000);
  // Puts the limit 1 MiB and one byte below the arena's end, so pages taken from the very top of
  // the arena would break the bound that is checked below.
  const uint32_t highest = static_cast<uint32_t>(firmware.memory().arena_end() - 0x100001);
  ASSERT_EQ(acquire(highest), EFI_SUCCESS);

  // The lookup's path is the 24-byte vendor media path; LoadFile gets what it
  // left of it, the end node.
  auto loads = firmware.calls_of("LoadFile");
  ASSERT_EQ(loads.size(), 2u);
  // The lookup moves its path pointer past the 20-byte vendor node to the 4-byte end node.
  // Stepping back 20 bytes and reading up to 4 past the pointer thus covers the whole 24-byte
  // path.
  auto* remaining = reinterpret_cast<const uint8_t*>(loads[0].arguments[1]);
  EXPECT_EQ(std::vector<uint8_t>(remaining - 20, remaining + 4), INITRD_DEVICE_PATH);
  EXPECT_EQ(loads[0].arguments[2], 0u);  // BootPolicy FALSE
  EXPECT_EQ(loads[0].arguments[3], 0u);  // size query
  EXPECT_EQ(loads[0].arguments[4], 0u);
  // The read has to name the same remaining path as the size query, and it offers exactly the 5000
  // bytes that the query reported.
  EXPECT_EQ(loads[1].arguments[1], loads[0].arguments[1]);
  EXPECT_EQ(loads[1].arguments[3], 5000u);

  const initrd_table* table = published();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->size, 5000u);
  EXPECT_EQ(std::vector<uint8_t>(at(table->base), at(table->base) + 5000), ramdisk_bytes(5000));
  // 5000 bytes need two 4096-byte pages. The table and the measurement still carry 5000, not the
  // rounded 8192.
  EXPECT_EQ(pages_taken(), 2);
  EXPECT_LE(uint64_t(table->base) + 2 * EFI_PAGE_SIZE - 1, highest);
  EXPECT_EQ(firmware.memory().range_at(table->base)->type, EfiLoaderData);
  // The table is a pool block of its own, 8 bytes for two 32-bit fields. at() throws for an
  // address that is not a live block, so this also proves where the table lives.
  EXPECT_EQ(firmware.live_pool().at(const_cast<initrd_table*>(table)), 8u);
  EXPECT_EQ(firmware.calls_of("AllocatePool").at(0).arguments[0], EfiLoaderData);

  // Tagged event 0 over the ramdisk's bytes.
  ASSERT_EQ(firmware.tcg2_events().size(), 1u);
  EXPECT_EQ(firmware.tcg2_events()[0].data_address, table->base);
  EXPECT_EQ(firmware.tcg2_events()[0].data_length, 5000u);
  EXPECT_EQ(firmware.tcg2_events()[0].event.size(), 39u);
  EXPECT_EQ(firmware.console_utf8(), LOADED_FROM_DEVICE + MEASURED);
  EXPECT_EQ(file_road_runs(), 0u);  // the "initrd=" option is not looked at
}

TEST_F(initrd, measurement_is_optional) {
  device(300);
  ASSERT_EQ(acquire(), EFI_SUCCESS);  // no TCG2 protocol
  ASSERT_NE(published(), nullptr);
  EXPECT_EQ(firmware.console_utf8(), LOADED_FROM_DEVICE);

  // A refused measurement warns and changes nothing else.
  firmware.boot_services()->InstallConfigurationTable(
      const_cast<EFI_GUID*>(&TARNU_EFI_INITRD_MEDIA_GUID), nullptr);
  // The second run reuses the device set up above. The old table was removed and the console is
  // cleared here, so that neither result of the first run can pass for one of the second.
  firmware.clear_console();
  firmware.install_tcg2();
  firmware.tcg2_hash_status = EFI_DEVICE_ERROR;
  ASSERT_EQ(acquire(), EFI_SUCCESS);
  ASSERT_NE(published(), nullptr);
  EXPECT_EQ(published()->size, 300u);
  EXPECT_EQ(firmware.console_utf8(),
            LOADED_FROM_DEVICE + "EFI stub: WARNING: Failed to measure data for event 0: 0x" +
                status_hex(EFI_DEVICE_ERROR) + "\r\n");
}

// What the read reports decides the table; the pages are always the ones the
// size query asked for.
TEST_F(initrd, read_sizes) {
  struct row {
    const char* name;
    // Size that the device reports after the read, while its size query still says 5000. The last
    // row goes one byte over that.
    uint64_t read_size;
    bool published;
    uint32_t table_size;
  };
  const row rows[] = {
      {"short read", 3000, true, 3000},
      {"empty read: published, not measured", 0, true, 0},
      {"a read that claims more than the pages", 5001, false, 0},
  };
  firmware.install_tcg2();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    firmware.boot_services()->InstallConfigurationTable(
        const_cast<EFI_GUID*>(&TARNU_EFI_INITRD_MEDIA_GUID), nullptr);
    firmware.clear_console();
    // Events pile up over the rows, so each row compares with the count before its own run. A
    // published table of size 0 adds no event.
    size_t events = firmware.tcg2_events().size();
    device(5000).read_size = r.read_size;
    EFI_STATUS status = acquire();
    if (r.published) {
      EXPECT_EQ(status, EFI_SUCCESS);
      ASSERT_NE(published(), nullptr);
      EXPECT_EQ(published()->size, r.table_size);
      // Two pages even for 3000 or 0 bytes read, because they were allocated for the 5000 bytes of
      // the query.
      EXPECT_EQ(pages_taken(), 2);
      EXPECT_EQ(firmware.tcg2_events().size(), events + (r.table_size != 0 ? 1 : 0));
    } else {
      EXPECT_EQ(status, EFI_LOAD_ERROR);
      EXPECT_EQ(published(), nullptr);
      EXPECT_EQ(pages_taken(), 0);
      EXPECT_EQ(firmware.console_utf8(), failed_to_load(EFI_LOAD_ERROR));
    }
  }
}

// Failures on the device road: which end the step, and which lead to the files.
TEST_F(initrd, device_road_failures) {
  struct row {
    const char* name;
    const char* service;  // scripted service, or null for the device's own answers
    EFI_STATUS scripted;
    // Empty keeps the device's plain answer. That differs from a stored EFI_SUCCESS, which is an
    // error here: a query without a buffer is expected to answer EFI_BUFFER_TOO_SMALL.
    std::optional<EFI_STATUS> query_status;  // the device's size query
    EFI_STATUS read_status;                  // the device's read, when not 0
    EFI_STATUS expected;   // EFI_SUCCESS: on to the files
  };
  // EFI_NOT_FOUND from LocateDevicePath, HandleProtocol or AllocatePages means "no ramdisk here"
  // and leads on to the files. The same status from the device's size query does not: it becomes
  // EFI_LOAD_ERROR and ends the step.
  const row rows[] = {
      {"no LoadFile2 handle on the path", "LocateDevicePath", EFI_NOT_FOUND, {}, 0, EFI_SUCCESS},
      {"LocateDevicePath fails otherwise", "LocateDevicePath", EFI_DEVICE_ERROR, {}, 0,
       EFI_DEVICE_ERROR},
      {"HandleProtocol finds no protocol", "HandleProtocol", EFI_NOT_FOUND, {}, 0, EFI_SUCCESS},
      {"HandleProtocol fails otherwise", "HandleProtocol", EFI_INVALID_PARAMETER, {}, 0,
       EFI_INVALID_PARAMETER},
      {"size query answers EFI_SUCCESS", nullptr, 0, EFI_SUCCESS, 0, EFI_LOAD_ERROR},
      {"size query answers EFI_NOT_FOUND", nullptr, 0, EFI_NOT_FOUND, 0, EFI_LOAD_ERROR},
      {"no pages: EFI_NOT_FOUND", "AllocatePages", EFI_NOT_FOUND, {}, 0, EFI_SUCCESS},
      {"no pages: EFI_OUT_OF_RESOURCES", "AllocatePages", EFI_OUT_OF_RESOURCES, {}, 0,
       EFI_OUT_OF_RESOURCES},
      {"the read fails", nullptr, {}, 0, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
      {"the read answers EFI_NOT_FOUND", nullptr, {}, 0, EFI_NOT_FOUND, EFI_LOAD_ERROR},
      {"no pool for the table", "AllocatePool", EFI_OUT_OF_RESOURCES, {}, 0,
       EFI_OUT_OF_RESOURCES},
      {"the table is refused", "InstallConfigurationTable", EFI_INVALID_PARAMETER, {}, 0,
       EFI_INVALID_PARAMETER},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    firmware.clear_console();
    auto& d = device(5000);
    d.query_status = r.query_status;
    if (r.read_status != 0) d.read_status = r.read_status;
    if (r.service != nullptr) firmware.script_status(r.service, r.scripted);
    size_t pool_blocks = firmware.live_pool().size();

    EFI_STATUS status = acquire();
    EXPECT_EQ(status, r.expected);
    // Holds for the rows that succeed too, since the file they fall back to is empty.
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(pages_taken(), 0);
    EXPECT_EQ(firmware.live_pool().size(), pool_blocks);
    EXPECT_EQ(file_road_runs(), r.expected == EFI_SUCCESS ? 1u : 0u);
    // Searches within the console text instead of comparing all of it, so other messages may stand
    // beside the failure line.
    EXPECT_EQ(firmware.console_utf8().find(failed_to_load(r.expected)) != std::string::npos,
              r.expected != EFI_SUCCESS);
  }
}

// The table's size is 0 here, yet two pages were allocated for the queried 5000 bytes. The count
// passed to FreePages must come from the allocation; one worked out from the table's size would
// free nothing.
TEST_F(initrd, a_refused_table_frees_the_pages_of_an_empty_read) {
  device(5000).read_size = 0;
  firmware.script_status("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(acquire(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pages_taken(), 0);
  auto frees = firmware.calls_of("FreePages");
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0].arguments[1], 2u);
}

// The file road: every "initrd=" file, joined in order in the file loader's
// pages below the highest address; published, never measured.
TEST_F(initrd, files_are_joined_below_the_highest_address) {
  firmware.install_tcg2();
  std::vector<uint8_t> first = ramdisk_bytes(5000), second = ramdisk_bytes(70001);
  boot_volume_.add_file(u"first", first);
  // 70001 bytes at 4096 a read take at least 18 reads, 17 full ones and one of 369 bytes, so the
  // loader must go on after a short read instead of taking it for the end of the file.
  boot_volume_.add_file(u"second", second).read_limit = 4096;  // short reads
  use_options(u"initrd=first quiet initrd=second");
  const uint32_t highest = static_cast<uint32_t>(firmware.memory().arena_end() - 0x200001);
  ASSERT_EQ(acquire(highest), EFI_SUCCESS);

  const initrd_table* table = published();
  ASSERT_NE(table, nullptr);
  // 5000 + 70001 = 75001 bytes with no padding between the files, which fill 19 pages (18 would
  // hold 73728).
  EXPECT_EQ(table->size, 75001u);
  EXPECT_EQ(std::vector<uint8_t>(at(table->base), at(table->base) + 75001),
            joined({first, second}));
  EXPECT_EQ(pages_taken(), 19);  // the buffer only: the first file's run was given back
  EXPECT_EQ(table->base % EFI_PAGE_SIZE, 0u);
  EXPECT_LE(uint64_t(table->base) + 19 * EFI_PAGE_SIZE - 1, highest);
  EXPECT_EQ(firmware.live_pool().at(const_cast<initrd_table*>(table)), 8u);
  EXPECT_TRUE(firmware.tcg2_events().empty());
  EXPECT_EQ(firmware.count_calls("LoadFile"), 0);
  EXPECT_EQ(firmware.console_utf8(), LOADED_FROM_FILES);
  EXPECT_EQ(boot_volume_.open_handles(), 0);
}

// What the file road's failures leave: the step's status, the messages (the
// file loader's own first), and nothing allocated.
TEST_F(initrd, file_road_outcomes) {
  struct row {
    const char* name;
    std::u16string options;
    // Runs after the default handle and the row's options are set, so what it changes is what
    // acquire() sees.
    std::function<void()> arrange;
    EFI_STATUS expected;
    std::string console;
  };
  fake_firmware::firmware& fw = firmware;
  fake_firmware::volume& volume = boot_volume_;
  EFI_LOADED_IMAGE_PROTOCOL& image = loaded_image_;
  // A missing option is silent success, but a named file that cannot be opened is an error:
  // EFI_NOT_FOUND, which leads onwards on the device road, is reported here.
  const row rows[] = {
      {"no \"initrd=\" option", u"quiet", [] {}, EFI_SUCCESS, ""},
      {"a file that is not there", u"initrd=missing", [] {}, EFI_NOT_FOUND,
       "EFI stub: ERROR: Failed to open file: missing\r\n" + failed_to_load(EFI_NOT_FOUND)},
      {"the second file fails to read", u"initrd=first initrd=second",
       [&] {
         volume.add_file(u"first", ramdisk_bytes(5000));
         file_entry_failing(volume.add_file(u"second", ramdisk_bytes(9000)));
       },
       EFI_DEVICE_ERROR,
       "EFI stub: ERROR: Failed to read file\r\n" + failed_to_load(EFI_DEVICE_ERROR)},
      {"no pages for the files", u"initrd=first",
       [&] {
         volume.add_file(u"first", ramdisk_bytes(5000));
         fw.script_status("AllocatePages", EFI_OUT_OF_RESOURCES);
       },
       EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to allocate memory for files\r\n" +
           failed_to_load(EFI_OUT_OF_RESOURCES)},
      // Reported, unlike an absent ramdisk: the boot goes on without one.
      {"a directory", u"initrd=dir",
       [&] { volume.add_directory(u"dir", {u"a.img"}, 4096); }, EFI_LOAD_ERROR,
       "EFI stub: ERROR: Not a file: dir is a directory\r\n" + failed_to_load(EFI_LOAD_ERROR)},
      // No simple file system on the image's device: the file loader's
      // message, and no ramdisk.
      {"the image's device has no file system", u"initrd=first",
       [&] { image.DeviceHandle = fw.new_handle(); }, EFI_SUCCESS,
       "EFI stub: ERROR: Failed to handle fs_proto\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    firmware.clear_console();
    // Undoes the last row's replacement of the handle, so the rows can be reordered. Files stay on
    // the volume from row to row; "missing" works because no row adds it.
    loaded_image_.DeviceHandle = boot_volume_.handle();
    use_options(r.options);
    r.arrange();
    // Counted after arrange(), so blocks that the row's own setup may take are not charged to the
    // step.
    size_t pool_blocks = firmware.live_pool().size();
    EXPECT_EQ(acquire(), r.expected);
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(pages_taken(), 0);
    EXPECT_EQ(firmware.live_pool().size(), pool_blocks);
    EXPECT_EQ(firmware.console_utf8(), r.console);
    EXPECT_EQ(boot_volume_.open_handles(), 0);
  }
}

// A table that cannot be published gives back the file loader's pages.
TEST_F(initrd, file_road_publication_failures) {
  struct row {
    const char* service;
    EFI_STATUS status;
  };
  const row rows[] = {
      {"AllocatePool", EFI_OUT_OF_RESOURCES},
      {"InstallConfigurationTable", EFI_INVALID_PARAMETER},
  };
  // 70001 bytes take 18 pages, the count that the single FreePages call must give back in both
  // rows.
  boot_volume_.add_file(u"first", ramdisk_bytes(70001));
  use_options(u"initrd=first");
  for (const row& r : rows) {
    SCOPED_TRACE(r.service);
    firmware.clear_console();
    firmware.script_status(r.service, r.status);
    size_t pool_blocks = firmware.live_pool().size();
    EXPECT_EQ(acquire(), r.status);
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(pages_taken(), 0);
    EXPECT_EQ(firmware.live_pool().size(), pool_blocks);
    auto frees = firmware.calls_of("FreePages");
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].arguments[1], 18u);
    // The success message precedes the failure: the files were loaded and announced before the
    // table was allocated, so the scripted AllocatePool answer hits the table and not the loading.
    EXPECT_EQ(firmware.console_utf8(), LOADED_FROM_FILES + failed_to_load(r.status));
  }
}
