#include "efi/device_tree.h"

#include <gtest/gtest.h>
#include <libfdt.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "efi/file_loader.h"
#include "efi/memory_map.h"
#include "efi/processor_state.h"
#include "efi/secure_boot.h"
#include "efi/uefi/protocols/loaded_image.h"
#include "efi/uefi/runtime_services.h"
#include "fake_firmware/fake_file_system.h"
#include "fake_firmware/fake_memory.h"
#include "fake_firmware/fake_processor.h"
#include "fake_firmware/fake_resume.h"
#include "test_support.h"

namespace {

// The address is handed through and compared at the hand-over; no test here reads memory at it. It
// lies 0x8000 above a 2 MiB boundary.
constexpr uint32_t KERNEL_ADDRESS = 0x40208000;
constexpr uint64_t PAGE = 4096;

// A small source tree: a "model" names where it came from.
struct tree_spec {
  std::string model;
  std::vector<std::pair<uint64_t, uint64_t>> reservations;
  bool chosen = false;
  // Values are written byte for byte, so a string has to bring its own terminator:
  // std::string("old", 4) takes in the zero byte, and a wrong length can be given on purpose.
  std::vector<std::pair<std::string, std::string>> chosen_properties;  // name, raw value
  size_t padding_property = 0;  // a property of this many bytes
};

// Eight-byte aligned storage, as libfdt needs.
struct tree_blob {
  // The storage is larger than the tree: it keeps the full building capacity, while size counts
  // the bytes the finished tree uses. A blob that was never filled has size 0 and gives an empty
  // byte vector.
  std::vector<uint64_t> storage;
  uint32_t size = 0;
  void* data() { return storage.data(); }
  std::vector<uint8_t> bytes() const {
    const uint8_t* start = reinterpret_cast<const uint8_t*>(storage.data());
    return std::vector<uint8_t>(start, start + size);
  }
};

tree_blob make_tree(const tree_spec& spec) {
  tree_blob blob;
  blob.storage.resize((65536 + spec.padding_property + 16 * spec.reservations.size()) / 8);
  void* fdt = blob.data();
  int capacity = static_cast<int>(blob.storage.size() * 8);
  EXPECT_EQ(fdt_create(fdt, capacity), 0);
  for (const auto& reservation : spec.reservations) {
    EXPECT_EQ(fdt_add_reservemap_entry(fdt, reservation.first, reservation.second), 0);
  }
  EXPECT_EQ(fdt_finish_reservemap(fdt), 0);
  EXPECT_EQ(fdt_begin_node(fdt, ""), 0);
  EXPECT_EQ(fdt_property_u32(fdt, "#address-cells", 1), 0);
  EXPECT_EQ(fdt_property_u32(fdt, "#size-cells", 1), 0);
  EXPECT_EQ(fdt_property_string(fdt, "model", spec.model.c_str()), 0);
  if (spec.padding_property != 0) {
    std::vector<uint8_t> padding(spec.padding_property, 0x5a);
    EXPECT_EQ(fdt_property(fdt, "padding", padding.data(), static_cast<int>(padding.size())), 0);
  }
  if (spec.chosen) {
    EXPECT_EQ(fdt_begin_node(fdt, "chosen"), 0);
    for (const auto& property : spec.chosen_properties) {
      EXPECT_EQ(fdt_property(fdt, property.first.c_str(), property.second.data(),
                             static_cast<int>(property.second.size())),
                0);
    }
    EXPECT_EQ(fdt_end_node(fdt), 0);
  }
  EXPECT_EQ(fdt_end_node(fdt), 0);
  EXPECT_EQ(fdt_finish(fdt), 0);
  blob.size = fdt_totalsize(fdt);
  return blob;
}

tree_blob model_tree(const char* model) {
  tree_spec spec;
  spec.model = model;
  return make_tree(spec);
}

// Gives the value's low bytes, highest first, as device-tree cells are stored: be_bytes(2, 4)
// shifts by 24, 16, 8 and 0 and yields 00 00 00 02. The size must not exceed 8, or the shift would
// reach the width of the value.
std::vector<uint8_t> be_bytes(uint64_t value, int size) {
  std::vector<uint8_t> bytes(size);
  for (int i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
  }
  return bytes;
}

// These are whole console lines, with the prefix and the line end, because the tests compare the
// complete console text: an extra, missing or reordered message fails them. Joining two of them
// needs a std::string first, since arrays cannot be added.
const char USING_FILE[] = "EFI stub: Using DTB from command line\r\n";
const char USING_TABLE[] = "EFI stub: Using DTB from configuration table\r\n";
const char GENERATING[] = "EFI stub: Generating empty DTB\r\n";
const char EXITING[] = "EFI stub: Exiting boot services...\r\n";
const char IGNORING[] = "EFI stub: ERROR: Ignoring DTB from command line.\r\n";
const char ENABLED[] = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const char UNKNOWN[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
const char BAD_TABLE[] =
    "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\r\n";
const char CONSTRUCT[] = "EFI stub: ERROR: Unable to construct new device tree.\r\n";
const char FAILED[] = "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n";

class device_tree : public efi_test {
 public:
  // The entry state is recorded here because the hand-over later adds its exit values to the same
  // table. Console text and recorded calls are cleared afterwards, so the tests count what happens
  // from there on.
  device_tree() : boot_volume(firmware, u"VenHw(boot)"), converter(firmware) {
    converter.add_volume(boot_volume);
    loaded_image.DeviceHandle = boot_volume.handle();
    EXPECT_EQ(record_entry_processor_state(), EFI_SUCCESS);
    firmware.clear_console();
    firmware.clear_calls();
  }

  void set_options(const std::u16string& options) {
    // The extra unit at the end stays unset and is not part of LoadOptionsSize: "dtb=tree.dtb" is
    // 12 units, so 24 bytes are announced from a block of 13 units. The block is owned by the
    // fixture because loaded_image keeps a bare pointer to it.
    options_block.reset(new char16_t[options.size() + 1]);
    std::copy(options.begin(), options.end(), options_block.get());
    loaded_image.LoadOptions = options_block.get();
    loaded_image.LoadOptionsSize = static_cast<uint32_t>(2 * options.size());
  }

  // The value is given as raw bytes so that a test can also store one of the wrong length.
  void set_secure_boot(const std::vector<uint8_t>& value) {
    firmware.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE,
                          EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, value);
  }

  void arrange_tree_file(std::vector<uint8_t> bytes) {
    boot_volume.add_file(u"tree.dtb", std::move(bytes));
    set_options(u"dtb=tree.dtb");
  }

  // The arrange functions of the failure cases are not members of the fixture and reach the
  // inherited firmware through this.
  fake_firmware::firmware& fw() { return firmware; }

  void publish_firmware_tree(tree_blob tree) {
    // The tree is moved into the fixture before its address is registered, since the firmware
    // table refers to this storage during the run. Publishing again replaces the storage, so the
    // address has to be registered anew, as the next line does.
    firmware_tree = std::move(tree);
    firmware.add_configuration_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
  }

  // True when the step handed over to the boot core; status holds what it
  // returned otherwise.
  bool run(const char* command_line) {
    status = EFI_SUCCESS;
    // On a hand-over control leaves the lambda before the assignment, so status still holds the
    // EFI_SUCCESS set above and says nothing about the step. It is meaningful when run() returns
    // false.
    return fake_firmware::run_until_resume(
        [&] {
          status = finalize_tree_and_exit_boot_services(image_handle, &loaded_image,
                                                        KERNEL_ADDRESS, command_line);
        },
        &resumed);
  }

  // A property of the handed-over tree, or nothing.
  std::optional<std::vector<uint8_t>> property(const char* path, const char* name) {
    // Reads the copy made at the hand-over, so this is for use after run() has returned true. A
    // missing node or property gives nothing, which differs from a property of length zero, an
    // empty vector.
    const void* tree = resumed.tree_bytes.data();
    int node = fdt_path_offset(tree, path);
    int length = 0;
    const void* value = node >= 0 ? fdt_getprop(tree, node, name, &length) : nullptr;
    if (value == nullptr) {
      return std::nullopt;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(value);
    return std::vector<uint8_t>(bytes, bytes + length);
  }
  std::string model() {
    auto value = property("/", "model");
    // The stored string ends in a zero byte, which is dropped. A tree without the property gives
    // "", and that is how a generated tree is recognised.
    return value ? std::string(value->begin(), value->end() - 1) : "";
  }

  memory_map_record* installed_memory_map() {
    return static_cast<memory_map_record*>(firmware.configuration_table(memory_map_record_guid));
  }

  // The tree buffer and the pages of a loaded file are both of this type, so the count shows what
  // the step still holds.
  uint64_t loader_pages() { return firmware.memory().pages_of_type(EfiLoaderData); }

  EFI_HANDLE image_handle = reinterpret_cast<EFI_HANDLE>(0x1234);
  fake_firmware::volume boot_volume;
  fake_firmware::device_path_from_text converter;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  std::unique_ptr<char16_t[]> options_block;
  tree_blob firmware_tree;
  fake_firmware::resume_record resumed;
  EFI_STATUS status = EFI_SUCCESS;
};

}  // namespace

TEST(device_tree_words, read_be32_at_any_alignment) {
  const uint8_t bytes[] = {0x11, 0xd0, 0x0d, 0xfe, 0xed, 0x80};
  // Two neighbouring addresses cannot both be multiples of 4, so at least one of these reads is
  // unaligned wherever the array lies.
  EXPECT_EQ(read_be32(bytes + 1), 0xd00dfeedu);
  EXPECT_EQ(read_be32(bytes + 2), 0x0dfeed80u);
}

TEST_F(device_tree, firmware_tree_lookup) {
  // The 77 is a marker: a failed lookup has to leave the caller's size untouched.
  uint32_t size = 77;
  EXPECT_EQ(find_firmware_device_tree(&size), nullptr);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(firmware.console_utf8(), "");

  tree_blob bad = model_tree("firmware");
  // Turns the first magic byte from 0xd0 into 0xd1, leaving the rest of the tree intact.
  reinterpret_cast<uint8_t*>(bad.data())[0] ^= 1;
  publish_firmware_tree(bad);
  EXPECT_EQ(find_firmware_device_tree(&size), nullptr);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(firmware.console_utf8(), BAD_TABLE);

  // A table at an address that is not 8-byte aligned is refused as well.
  tree_blob good = model_tree("firmware");
  // One spare word makes room for the shift. The vector starts on an 8-byte boundary, so 4 bytes
  // further on the tree itself is intact and just its alignment is wrong.
  std::vector<uint64_t> shifted(good.storage.size() + 1);
  memcpy(reinterpret_cast<uint8_t*>(shifted.data()) + 4, good.data(), good.size);
  firmware.add_configuration_table(EFI_DTB_TABLE_GUID, reinterpret_cast<uint8_t*>(shifted.data()) + 4);
  firmware.clear_console();
  EXPECT_EQ(find_firmware_device_tree(&size), nullptr);
  EXPECT_EQ(firmware.console_utf8(), BAD_TABLE);

  publish_firmware_tree(good);
  EXPECT_EQ(find_firmware_device_tree(&size), firmware_tree.data());
  EXPECT_EQ(size, good.size);
}

namespace {

enum class secure_boot_setting { absent, off, on, setup_mode, unreadable };
enum class table_setting { none, valid, bad_header };

// One arrangement of sources and the outcome expected from it. The load options and the command
// line are separate inputs and may differ: in file_when_secure_boot_off the file is named in the
// options alone and is still loaded.
struct source_case {
  const char* name;
  secure_boot_setting secure_boot;
  std::u16string options;
  const char* command_line;
  table_setting table;
  std::string expected_model;  // "" for a generated tree
  std::string messages;        // before "Exiting boot services..."
};

// The rows fix the order of preference: a file named in the options, then the firmware's table,
// then a generated tree. An empty file falls through to the table without a message, while a
// refused file or a bad table header is reported first.
const source_case source_cases[] = {
    {"file_when_secure_boot_absent", secure_boot_setting::absent, u"dtb=tree.dtb",
     "dtb=tree.dtb", table_setting::valid, "file", USING_FILE},
    {"file_when_secure_boot_off", secure_boot_setting::off, u"quiet dtb=/tree.dtb", "quiet",
     table_setting::valid, "file", USING_FILE},
    {"file_in_setup_mode", secure_boot_setting::setup_mode, u"dtb=tree.dtb", "dtb=tree.dtb",
     table_setting::none, "file", USING_FILE},
    {"file_ignored_with_secure_boot_on", secure_boot_setting::on, u"dtb=tree.dtb",
     "root=/dev/vda dtb=tree.dtb", table_setting::valid, "firmware",
     std::string(ENABLED) + IGNORING + USING_TABLE},
    {"file_ignored_when_state_unknown", secure_boot_setting::unreadable, u"dtb=tree.dtb",
     "xdtb=tree.dtb", table_setting::none, "", std::string(UNKNOWN) + IGNORING + GENERATING},
    {"secure_boot_on_without_dtb", secure_boot_setting::on, u"", "", table_setting::valid,
     "firmware", std::string(ENABLED) + USING_TABLE},
    {"no_option_uses_the_table", secure_boot_setting::off, u"root=/dev/vda", "root=/dev/vda",
     table_setting::valid, "firmware", USING_TABLE},
    {"empty_file_uses_the_table", secure_boot_setting::off, u"dtb=empty.dtb", "dtb=empty.dtb",
     table_setting::valid, "firmware", USING_TABLE},
    {"bad_table_header_generates", secure_boot_setting::off, u"", "", table_setting::bad_header,
     "", std::string(BAD_TABLE) + GENERATING},
    {"nothing_generates", secure_boot_setting::off, u"", "", table_setting::none, "",
     GENERATING},
};

class tree_source : public device_tree, public ::testing::WithParamInterface<source_case> {};

}  // namespace

TEST_P(tree_source, chosen_and_handed_over) {
  const source_case& c = GetParam();
  switch (c.secure_boot) {
    case secure_boot_setting::absent: break;
    case secure_boot_setting::off: set_secure_boot({0}); break;
    case secure_boot_setting::on: set_secure_boot({1}); break;
    case secure_boot_setting::setup_mode:
      // Secure boot reads as on here, but setup mode outweighs it, so the file is still accepted.
      set_secure_boot({1});
      firmware.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                            {1});
      break;
    // Two bytes where the other cases store one leave the state undetermined. The file is then
    // refused just as with secure boot on, though with a different message.
    case secure_boot_setting::unreadable: set_secure_boot({1, 0}); break;
  }
  tree_blob file_tree = model_tree("file");
  boot_volume.add_file(u"tree.dtb", file_tree.bytes());
  boot_volume.add_file(u"empty.dtb", {});
  set_options(c.options);
  if (c.table != table_setting::none) {
    tree_blob table = model_tree("firmware");
    if (c.table == table_setting::bad_header) {
      // Changes the last magic byte from 0xed to 0xfd, so the table is found but its header is
      // refused.
      reinterpret_cast<uint8_t*>(table.data())[3] ^= 0x10;
    }
    publish_firmware_tree(table);
  }
  std::vector<uint8_t> table_before = firmware_tree.bytes();

  ASSERT_TRUE(run(c.command_line)) << status_hex(status) << "\n" << firmware.console_utf8();
  EXPECT_EQ(firmware.console_utf8(), c.messages + EXITING);
  EXPECT_EQ(model(), c.expected_model);
  if (c.expected_model.empty()) {
    EXPECT_EQ(property("/", "#address-cells"), be_bytes(2, 4));
    EXPECT_EQ(property("/", "#size-cells"), be_bytes(2, 4));
  }
  // A file can be opened without becoming the source: the empty one is opened, yet leaves no pages
  // behind. Hence the two separate conditions, one for the pages and one for the opened paths.
  bool file_read = c.expected_model == "file";
  bool files_honoured = c.secure_boot == secure_boot_setting::absent ||
                        c.secure_boot == secure_boot_setting::off ||
                        c.secure_boot == secure_boot_setting::setup_mode;
  EXPECT_EQ(!boot_volume.opened_paths().empty(),
            files_honoured && c.options.find(u"dtb=") != std::u16string::npos);
  EXPECT_EQ(firmware_tree.bytes(), table_before) << "the firmware's tree is never written";

  // The handed-over tree: packed, page-aligned, with the properties of "/chosen".
  EXPECT_EQ(resumed.kernel_address, KERNEL_ADDRESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(resumed.tree) % PAGE, 0u);
  EXPECT_EQ(resumed.tree_size, fdt_totalsize(resumed.tree_bytes.data()));
  // The buffer has 512 pages, which is 2 MiB; a total below 64 KiB shows that the header was cut
  // down to the contents and does not give the buffer's length.
  EXPECT_LT(resumed.tree_size, 0x10000u);
  EXPECT_EQ(fdt_num_mem_rsv(resumed.tree_bytes.data()), 0);
  if (c.command_line[0] != 0) {
    const char* line = c.command_line;
    EXPECT_EQ(property("/chosen", "bootargs"),
              std::vector<uint8_t>(line, line + strlen(line) + 1));
  } else {
    EXPECT_EQ(property("/chosen", "bootargs"), std::nullopt);
  }
  // The property is 8 bytes wide, but the address is cut to 32 bits first, so the upper four bytes
  // are expected to be zero. The map address below is compared in full.
  EXPECT_EQ(property("/chosen", "tarnu,uefi-system-table"),
            be_bytes(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(firmware.system_table())),
                     8));
  memory_map_record* record = installed_memory_map();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(property("/chosen", "tarnu,uefi-mmap-start"),
            be_bytes(reinterpret_cast<uintptr_t>(memory_map_descriptors(record)), 8));
  EXPECT_EQ(property("/chosen", "tarnu,uefi-mmap-size"), be_bytes(record->map_size, 4));
  EXPECT_EQ(property("/chosen", "tarnu,uefi-mmap-desc-size"), be_bytes(record->desc_size, 4));
  EXPECT_EQ(property("/chosen", "tarnu,uefi-mmap-desc-ver"), be_bytes(record->desc_ver, 4));

  // The tree buffer, and the file's pages when it was the source, stay for
  // the kernel.
  EXPECT_EQ(loader_pages(), 512u + (file_read ? 1u : 0u));
  EXPECT_EQ(firmware.count_calls("SetVirtualAddressMap"), 1);
}

// The case name becomes part of the test's name, so it has to be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(cases, tree_source, ::testing::ValuesIn(source_cases),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// One failure and what must be left after it. The arrange function gets the fixture of the running
// test; exit_attempted tells whether the step got as far as ExitBootServices, which decides if a
// memory-map record may stay in the pool.
struct failure_case {
  const char* name;
  std::function<void(device_tree&)> arrange;
  EFI_STATUS status;
  std::string messages;
  bool exit_attempted;
};

}  // namespace

class tree_failure : public device_tree, public ::testing::WithParamInterface<failure_case> {};

namespace {

std::vector<uint8_t> truncated_tree() {
  std::vector<uint8_t> bytes = model_tree("file").bytes();
  // The header still announces the full size, so the file ends 8 bytes before the tree it
  // describes.
  bytes.resize(bytes.size() - 8);
  return bytes;
}

// A header that passes its check, but reservation entries that run to the
// tree's end without the terminating entry.
std::vector<uint8_t> unterminated_reservations_tree() {
  std::vector<uint8_t> bytes = model_tree("file").bytes();
  // The header word at offset 16 is the offset of the reservation block. An entry with address and
  // size zero would end that block, and filling with 0x01 up to the tree's end leaves no zero
  // bytes there.
  uint32_t reservations = read_be32(bytes.data() + 16);
  std::fill(bytes.begin() + reservations, bytes.end(), 0x01);
  return bytes;
}

// 200 bytes are more than a tree header needs, so it is the content that gets refused and not the
// length.
std::vector<uint8_t> garbage_tree() { return std::vector<uint8_t>(200, 0x42); }

// The magic and a total size, and less than the rest of a header: the header's
// check must not read past the file.
std::vector<uint8_t> file_shorter_than_a_header() {
  return {0xd0, 0x0d, 0xfe, 0xed, 0x00, 0x00, 0x0f, 0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

tree_blob oversized_tree() {
  tree_spec spec;
  spec.model = "firmware";
  // The padding alone is as large as the 2 MiB tree buffer, so together with header and nodes the
  // tree cannot fit.
  spec.padding_property = 0x200000;
  return make_tree(spec);
}

const failure_case failure_cases[] = {
    {"runtime_map_probe_refused",
     [](device_tree& t) { t.fw().script_status("GetMemoryMap", EFI_DEVICE_ERROR); },
     EFI_LOAD_ERROR,
     std::string("EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n") + FAILED, false},
    {"runtime_map_pool_refused",
     [](device_tree& t) { t.fw().refuse_allocation(1, EFI_OUT_OF_RESOURCES); },
     EFI_OUT_OF_RESOURCES,
     std::string("EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n") + FAILED, false},
    {"dtb_file_missing",
     [](device_tree& t) { t.set_options(u"dtb=missing.dtb"); },
     EFI_LOAD_ERROR,
     std::string("EFI stub: ERROR: Failed to open file: missing.dtb\r\n") +
         "EFI stub: ERROR: Failed to load device tree!\r\n" + FAILED,
     false},
    {"dtb_names_a_directory",
     [](device_tree& t) {
       t.boot_volume.add_directory(u"trees", {u"tree.dtb"}, 4096);
       t.set_options(u"dtb=trees");
     },
     EFI_LOAD_ERROR,
     std::string("EFI stub: ERROR: Not a file: trees is a directory\r\n") +
         "EFI stub: ERROR: Failed to load device tree!\r\n" + FAILED,
     false},
    {"tree_buffer_refused",
     [](device_tree& t) { t.fw().refuse_allocation(2); }, EFI_LOAD_ERROR,
     std::string(GENERATING) + EXITING +
         "EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n" + FAILED,
     false},
    {"dtb_file_header_invalid",
     [](device_tree& t) { t.arrange_tree_file(garbage_tree()); },
     EFI_LOAD_ERROR,
     std::string(USING_FILE) + EXITING + "EFI stub: ERROR: Device Tree header not valid!\r\n" +
         CONSTRUCT + FAILED,
     false},
    {"dtb_file_shorter_than_a_header",
     [](device_tree& t) { t.arrange_tree_file(file_shorter_than_a_header()); },
     EFI_LOAD_ERROR,
     std::string(USING_FILE) + EXITING + "EFI stub: ERROR: Device Tree header not valid!\r\n" +
         CONSTRUCT + FAILED,
     false},
    {"dtb_file_truncated",
     [](device_tree& t) { t.arrange_tree_file(truncated_tree()); },
     EFI_LOAD_ERROR,
     std::string(USING_FILE) + EXITING + "EFI stub: ERROR: Truncated device tree! foo!\r\n" +
         CONSTRUCT + FAILED,
     false},
    {"dtb_file_reservations_unterminated",
     [](device_tree& t) { t.arrange_tree_file(unterminated_reservations_tree()); },
     EFI_LOAD_ERROR, std::string(USING_FILE) + EXITING + CONSTRUCT + FAILED, false},
    // No fall-back to another source.
    {"table_tree_beyond_2_mib",
     [](device_tree& t) { t.publish_firmware_tree(oversized_tree()); }, EFI_LOAD_ERROR,
     std::string(USING_TABLE) + EXITING + CONSTRUCT + FAILED, false},
    {"exit_refused_after_the_table_tree",
     [](device_tree& t) {
       t.publish_firmware_tree(model_tree("firmware"));
       t.fw().script_status("ExitBootServices", EFI_DEVICE_ERROR);
     },
     EFI_LOAD_ERROR,
     std::string(USING_TABLE) + EXITING + "EFI stub: ERROR: Exit boot services failed.\r\n" +
         FAILED,
     true},
    {"exit_refused_after_the_file_tree",
     [](device_tree& t) {
       t.arrange_tree_file(model_tree("file").bytes());
       // EFI_INVALID_PARAMETER means a stale map key and is answered with a second attempt, so it
       // has to be scripted twice to make the exit fail. The EFI_DEVICE_ERROR of the row above
       // ends it at once.
       t.fw().script_status("ExitBootServices", EFI_INVALID_PARAMETER, 2);
     },
     EFI_LOAD_ERROR,
     std::string(USING_FILE) + EXITING + "EFI stub: ERROR: Exit boot services failed.\r\n" +
         FAILED,
     true},
};

}  // namespace

TEST_P(tree_failure, releases_what_the_step_took) {
  const failure_case& c = GetParam();
  // Arranging comes before the two snapshots, so a published tree is part of the state that has to
  // be found unchanged afterwards.
  c.arrange(*this);
  std::vector<uint8_t> table_before = firmware_tree.bytes();
  size_t pool_before = firmware.live_pool().size();

  ASSERT_FALSE(run("console=ttyAMA0"));
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(firmware.console_utf8(), c.messages);
  // No tree buffer, no file pages, no runtime map; the firmware's tree as it was.
  EXPECT_EQ(loader_pages(), 0u);
  EXPECT_EQ(firmware.live_pool().size(), pool_before + (c.exit_attempted ? 1 : 0))
      << "only the exit's memory-map record may stay";
  EXPECT_EQ(firmware.bad_frees(), 0);
  EXPECT_EQ(firmware_tree.bytes(), table_before);
  EXPECT_EQ(boot_volume.open_handles(), 0);
  // The virtual map is handed over after a successful exit, so none of the failures may reach that
  // call.
  EXPECT_EQ(firmware.count_calls("SetVirtualAddressMap"), 0);
}

INSTANTIATE_TEST_SUITE_P(cases, tree_failure, ::testing::ValuesIn(failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(device_tree, source_edits_reservations_and_chosen) {
  tree_spec spec;
  spec.model = "firmware";
  spec.reservations = {{0x48000000, 0x1000}, {0x49000000, 0x2000}};
  spec.chosen = true;
  // Two of the old values have deliberately wrong lengths, 8 bytes instead of 4 and 2 instead of
  // 8, to show that the properties are replaced at their proper size. The last entry is one the
  // step does not write, and it has to survive.
  spec.chosen_properties = {{"bootargs", std::string("old", 4)},
                            {"tarnu,uefi-mmap-size", std::string(8, 'x')},
                            {"tarnu,uefi-system-table", std::string(2, 'y')},
                            {"stdout-path", std::string("serial0", 8)}};
  publish_firmware_tree(make_tree(spec));
  ASSERT_TRUE(run("console=ttyAMA0 root=/dev/vda"));
  // Both reservations of the source are dropped on the way.
  EXPECT_EQ(fdt_num_mem_rsv(resumed.tree_bytes.data()), 0);
  const char line[] = "console=ttyAMA0 root=/dev/vda";
  EXPECT_EQ(property("/chosen", "bootargs"), std::vector<uint8_t>(line, line + sizeof(line)));
  EXPECT_EQ(property("/chosen", "tarnu,uefi-mmap-size")->size(), 4u);
  EXPECT_EQ(property("/chosen", "tarnu,uefi-system-table")->size(), 8u);
  EXPECT_EQ(property("/chosen", "stdout-path"),
            std::vector<uint8_t>({'s', 'e', 'r', 'i', 'a', 'l', '0', 0}));
  // One "/chosen" only.
  EXPECT_EQ(fdt_subnode_offset(resumed.tree_bytes.data(), 0, "chosen"),
            fdt_path_offset(resumed.tree_bytes.data(), "/chosen"));
}

// Deleting 60,000 reservations one by one took 81 s under EDK2: each
// deletion counts the whole map and moves what follows it. 100,000 of them
// (1.6 MB) take milliseconds when the map is emptied at once, seconds here
// one by one.
TEST_F(device_tree, many_reservations_go_at_once) {
  tree_spec spec;
  spec.model = "firmware";
  for (uint64_t index = 0; index < 100000; ++index) {
    spec.reservations.push_back({0x48000000 + index * PAGE, PAGE});
  }
  publish_firmware_tree(make_tree(spec));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(""));
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 1.0);
  EXPECT_EQ(fdt_num_mem_rsv(resumed.tree_bytes.data()), 0);
  EXPECT_EQ(model(), "firmware");
  EXPECT_LT(resumed.tree_size, 0x10000u) << "packed without the entries";
}

TEST_F(device_tree, empty_command_line_keeps_the_source_bootargs) {
  tree_spec spec;
  spec.model = "firmware";
  spec.chosen = true;
  spec.chosen_properties = {{"bootargs", std::string("old", 4)}};
  publish_firmware_tree(make_tree(spec));
  // An empty line is not written as an empty property, which would wipe out the arguments the
  // source tree brought along.
  ASSERT_TRUE(run(""));
  EXPECT_EQ(property("/chosen", "bootargs"), std::vector<uint8_t>({'o', 'l', 'd', 0}));
}

namespace {

// A runtime region next to the arena: bookkeeping only, never handed out.
void add_runtime_region(fake_firmware::firmware& fw) {
  // The ranges are changed as a copy and set back as a whole. The new region has 16 pages and
  // starts 2 MiB past the arena; its EFI_MEMORY_RUNTIME attribute is what makes it count for the
  // virtual map. It has to be added before run().
  auto ranges = fw.memory().ranges();
  uint64_t start = fw.memory().arena_end() + 0x200000;
  ranges.push_back({EfiRuntimeServicesData, start, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME});
  fw.memory().set_ranges(ranges);
}

std::vector<EFI_MEMORY_DESCRIPTOR> descriptors_in(memory_map_record* record) {
  // Steps through the map by the recorded descriptor size, which firmware may make larger than the
  // structure itself.
  return fake_firmware::descriptors_of(memory_map_descriptors(record), record->map_size,
                                       record->desc_size);
}

std::vector<EFI_MEMORY_DESCRIPTOR> runtime_descriptors(memory_map_record* record) {
  std::vector<EFI_MEMORY_DESCRIPTOR> found;
  for (const EFI_MEMORY_DESCRIPTOR& descriptor : descriptors_in(record)) {
    if ((descriptor.Attribute & EFI_MEMORY_RUNTIME) != 0) {
      found.push_back(descriptor);
    }
  }
  return found;
}

}  // namespace

TEST_F(device_tree, virtual_map_handed_to_the_firmware) {
  add_runtime_region(firmware);
  // The firmware's state changes while it moves its runtime services.
  firmware.memory().during_set_virtual_address_map = [] {
    fake_firmware::processor = {0x600001d3, 0x00c50078, 0, 0x10201105};
  };
  ASSERT_TRUE(run(""));
  auto calls = firmware.calls_of("SetVirtualAddressMap");
  ASSERT_EQ(calls.size(), 1u);
  memory_map_record* record = installed_memory_map();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(calls[0].arguments[0], record->desc_size);  // one runtime descriptor
  EXPECT_EQ(calls[0].arguments[1], record->desc_size);
  EXPECT_EQ(calls[0].arguments[2], uint64_t{EFI_MEMORY_DESCRIPTOR_VERSION});
  auto runtime = runtime_descriptors(record);
  ASSERT_EQ(runtime.size(), 1u);
  EXPECT_EQ(runtime[0].VirtualStart, 0x20000000u);
  // The state at the hand-off, after SetVirtualAddressMap.
  EXPECT_EQ(processor_state_table_ptr->exit_cpsr, 0x600001d3u);
  EXPECT_EQ(processor_state_table_ptr->exit_control, 0x00c50078u);
  EXPECT_EQ(processor_state_table_ptr->entry_cpsr,
            fake_firmware::default_processor_registers.cpsr);
}

TEST_F(device_tree, refused_virtual_map_invalidates_the_runtime_addresses) {
  add_runtime_region(firmware);
  firmware.script_status("SetVirtualAddressMap", EFI_UNSUPPORTED);
  // The refusal comes after the exit from boot services, when there is no way back to the
  // firmware, so the boot goes on. All ones in VirtualStart mark the runtime regions as having no
  // usable address, and the other descriptors must not get that mark.
  ASSERT_TRUE(run(""));
  auto runtime = runtime_descriptors(installed_memory_map());
  ASSERT_EQ(runtime.size(), 1u);
  EXPECT_EQ(runtime[0].VirtualStart, ~uint64_t{0});
  for (const EFI_MEMORY_DESCRIPTOR& descriptor : descriptors_in(installed_memory_map())) {
    if ((descriptor.Attribute & EFI_MEMORY_RUNTIME) == 0) {
      EXPECT_NE(descriptor.VirtualStart, ~uint64_t{0});
    }
  }
}

TEST_F(device_tree, novamap_makes_no_virtual_map) {
  add_runtime_region(firmware);
  opt_novamap = 1;
  size_t pool_before = firmware.live_pool().size();
  ASSERT_TRUE(run(""));
  EXPECT_EQ(firmware.count_calls("SetVirtualAddressMap"), 0);
  auto runtime = runtime_descriptors(installed_memory_map());
  ASSERT_EQ(runtime.size(), 1u);
  // Without a virtual map the runtime region keeps its physical address as its virtual one.
  EXPECT_EQ(runtime[0].VirtualStart, runtime[0].PhysicalStart);
  // Only the memory-map record was added to the pool: no runtime map.
  EXPECT_EQ(firmware.live_pool().size(), pool_before + 1);
}

TEST_F(device_tree, novamap_failure_frees_no_runtime_map) {
  opt_novamap = 1;
  // With novamap no runtime map is allocated, so the first allocation is already the tree buffer;
  // in the failure table above it is the second. There is then no pool block to give back, hence
  // no FreePool call at all.
  firmware.refuse_allocation(1);
  ASSERT_FALSE(run(""));
  EXPECT_EQ(status, EFI_LOAD_ERROR);
  EXPECT_EQ(firmware.console_utf8(),
            std::string(GENERATING) + EXITING +
                "EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n" + FAILED);
  EXPECT_EQ(firmware.count_calls("FreePool"), 0);
  EXPECT_EQ(firmware.bad_frees(), 0);
}

TEST_F(device_tree, retried_exit_publishes_the_second_map) {
  // The first key goes stale; the refilled map has one descriptor more.
  firmware.script_status("ExitBootServices", EFI_INVALID_PARAMETER);
  int fills = 0;
  firmware.memory().before_get_memory_map = [&](fake_firmware::memory_space& memory) {
    // The map grows just before the fourth GetMemoryMap call, between the refused exit and the
    // refill, so the two fills differ by one descriptor.
    if (++fills == 4) {  // runtime map probe, exit probe, exit fill, refill
      auto ranges = memory.ranges();
      ranges.push_back({EfiReservedMemoryType, memory.arena_end() + 0x100000, 1});
      memory.set_ranges(ranges);
    }
  };
  ASSERT_TRUE(run(""));
  EXPECT_EQ(firmware.count_calls("ExitBootServices"), 2);
  memory_map_record* record = installed_memory_map();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(property("/chosen", "tarnu,uefi-mmap-size"), be_bytes(record->map_size, 4));
  // The ranges now include the added one, so a record left over from the first fill would be one
  // descriptor too short.
  EXPECT_EQ(record->map_size, (firmware.memory().ranges().size()) * record->desc_size);
}
