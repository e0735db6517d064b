/*
 * Runs load_files_named_by_option against a scripted firmware with two volumes and checks which
 * paths it opens, which bytes it returns, what it prints and what it gives back. The fixture's
 * load builds the options block, resets both outputs to a marker and makes the call; the tests
 * then compare the loaded bytes with generated file contents. Many tests walk a table of cases on
 * one firmware object, so call records, console text, opened paths and pages carry over from case
 * to case unless they are cleared, sliced or released. That is why the release and clean-up checks
 * stand at the end of the loops.
 */
#include "efi/file_loader.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>

#include "efi/page_allocation.h"
#include "efi/uefi/protocols/device_path.h"
#include "efi/uefi/protocols/loaded_image.h"
#include "fake_firmware/fake_file_system.h"
#include "test_support.h"

namespace {

using fake_firmware::file_entry;

// Stored in both outputs before a call. It differs from the 0 reported when nothing was loaded, so
// the tests can tell an output set to 0 from one that was not written.
constexpr uint32_t UNTOUCHED = 0xdeadbeef;

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) {
    // The term i >> 8 breaks the period of 256 that i * 7 alone would have. With seed 1 the data
    // starts 1, 8, 15, and byte 256 is 2 instead of 1, so data shifted by a block or a page does
    // not compare equal.
    data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  }
  return data;
}

// The image is taken to come from boot_volume, so plain file names are looked up there, while
// other_volume is reached only through a device path in the option's value.
class file_loader : public efi_test {
 protected:
  file_loader()
      : boot_volume(firmware, u"VenHw(boot)"),
        other_volume(firmware, u"VenHw(other)"),
        converter(firmware) {
    converter.add_volume(boot_volume);
    converter.add_volume(other_volume);
    loaded_image.DeviceHandle = boot_volume.handle();
  }

  // Counts over the whole memory map, so it also finds pages whose address the loader lost.
  uint64_t loader_pages() { return firmware.memory().pages_of_type(EfiLoaderData); }

  // What a caller does when it gives the buffer up.
  void release_loaded() {
    // After a failed load the markers are still in place and there is nothing to free. The page
    // count is checked either way.
    if (address != UNTOUCHED && size != UNTOUCHED) {
      EXPECT_EQ(free_pages_range(size, address), EFI_SUCCESS);
    }
    EXPECT_EQ(loader_pages(), 0u);
  }

  // The options in a block of exactly their size, so that a read past them
  // is caught.
  EFI_STATUS load(const std::u16string& options, const std::u16string& name = u"initrd=",
                  uint32_t extra_byte = 0) {
    // Options are UTF-16, two bytes a unit, and get no terminator: the size is the only end the
    // loader has. An extra byte makes the size odd.
    uint32_t bytes = static_cast<uint32_t>(2 * options.size() + extra_byte);
    // At least one byte is allocated so that empty options still come with a valid pointer. The
    // case without a pointer has its own test.
    options_block.reset(new uint8_t[bytes != 0 ? bytes : 1]);
    memcpy(options_block.get(), options.data(), 2 * options.size());
    if (extra_byte != 0) {
      options_block[bytes - 1] = 'x';
    }
    loaded_image.LoadOptions = options_block.get();
    loaded_image.LoadOptionsSize = bytes;
    // Reset on every call, so that values left by an earlier load cannot pass for results of this
    // one.
    address = UNTOUCHED;
    size = UNTOUCHED;
    return load_files_named_by_option(&loaded_image, name.data(),
                                      static_cast<int32_t>(2 * name.size()), 0xffffffff, &address,
                                      &size);
  }

  // Valid only after a successful load, as it reads through the returned address. Widening the
  // 32-bit address works on a 64-bit host because the fake's memory lies below 4 GiB.
  std::vector<uint8_t> loaded() const {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
    return std::vector<uint8_t>(data, data + size);
  }

  // Everything opened was closed and nothing leaked.
  void expect_all_released() {
    // Handles, pool memory and frees are checked, but not pages, because a successful load still
    // owns its buffer at this point.
    EXPECT_EQ(boot_volume.open_handles(), 0);
    EXPECT_EQ(other_volume.open_handles(), 0);
    EXPECT_EQ(boot_volume.bad_closes() + other_volume.bad_closes(), 0);
    EXPECT_TRUE(firmware.live_pool().empty());
    EXPECT_EQ(firmware.bad_frees(), 0);
  }

  // After a failure: outputs untouched and no pages left.
  void expect_failure_cleaned_up() {
    // Failure must look different from finding nothing: here the outputs keep their markers, while
    // a search without a result sets them to 0.
    EXPECT_EQ(address, UNTOUCHED);
    EXPECT_EQ(size, UNTOUCHED);
    EXPECT_EQ(loader_pages(), 0u);
    expect_all_released();
  }

  fake_firmware::volume boot_volume;
  fake_firmware::volume other_volume;
  fake_firmware::device_path_from_text converter;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  std::unique_ptr<uint8_t[]> options_block;
  uint32_t address = UNTOUCHED;
  uint32_t size = UNTOUCHED;
};

std::u16string repeated(char16_t unit, size_t count) { return std::u16string(count, unit); }

struct option_case {
  const char* name;
  std::u16string options;
  std::u16string option_name;
  std::vector<std::u16string> opened;  // paths Open received on the image's volume
};

}  // namespace

TEST_F(file_loader, values_found_in_the_options) {
  // 255 units is the longest path taken from a value, so this name fills it exactly.
  const std::u16string long_name = repeated(u'v', 255);
  boot_volume.add_file(u"a", pattern(10, 1));
  boot_volume.add_file(u"b", pattern(20, 2));
  boot_volume.add_file(u"x", pattern(3, 3));
  boot_volume.add_file(u"a\\b\\c", pattern(4, 4));
  boot_volume.add_file(u"a\t", pattern(5, 5));
  boot_volume.add_file(u"a\r", pattern(6, 6));
  boot_volume.add_file(long_name, pattern(7, 7));
  // The two strings with an embedded NUL give their length of 11 explicitly, since the constructor
  // would otherwise stop at the NUL and the case would lose its second half.
  const option_case cases[] = {
      {"two_occurrences", u"initrd=a initrd=b", u"initrd=", {u"a", u"b"}},
      {"leading_slashes_skipped", u"initrd=\\/x", u"initrd=", {u"x"}},
      {"slashes_become_backslashes", u"dtb=a/b/c", u"dtb=", {u"a\\b\\c"}},
      {"name_inside_a_word", u"noinitrd=a", u"initrd=", {u"a"}},
      {"nul_before_the_name", std::u16string(u"quiet\0dtb=a", 11), u"dtb=", {u"a"}},
      {"nul_ends_a_value", std::u16string(u"dtb=a\0dtb=b", 11), u"dtb=", {u"a", u"b"}},
      {"line_feed_ends_a_value", u"initrd=a\ninitrd=b", u"initrd=", {u"a", u"b"}},
      {"tab_kept", u"initrd=a\t", u"initrd=", {u"a\t"}},
      {"carriage_return_kept", u"initrd=a\r initrd=b", u"initrd=", {u"a\r", u"b"}},
      {"case_sensitive", u"INITRD=a initrd=b", u"initrd=", {u"b"}},
      // 255 units form the path; the search resumes at the 256th.
      {"value_of_300_units", u"initrd=" + long_name + u"initrd=b" + repeated(u'w', 37),
       u"initrd=",
       {long_name, u"b" + repeated(u'w', 37)}},
  };
  // The value of 300 units consists of 255 times v, the 8 units of initrd=b and 37 times w. The
  // part after the cut is searched again and names this second file of 38 units.
  boot_volume.add_file(u"b" + repeated(u'w', 37), pattern(8, 8));
  for (const option_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The volume's list of opened paths grows through all cases, so each case looks only at what
    // was added after this point.
    size_t opened_before = boot_volume.opened_paths().size();
    EFI_STATUS status = load(c.options, c.option_name);
    std::vector<std::u16string> opened(boot_volume.opened_paths().begin() + opened_before,
                                       boot_volume.opened_paths().end());
    EXPECT_EQ(opened, c.opened);
    ASSERT_EQ(status, EFI_SUCCESS);
    // The files have to follow each other in the order of their occurrences, without a gap or
    // padding.
    std::vector<uint8_t> expected;
    for (const std::u16string& path : c.opened) {
      const auto* entry = boot_volume.find_file(path);
      ASSERT_NE(entry, nullptr);
      expected.insert(expected.end(), entry->data.begin(), entry->data.end());
    }
    EXPECT_EQ(loaded(), expected);
    EXPECT_EQ(firmware.console_utf8(), "");
    // The buffer must go before the next case, whose own release expects no loader pages to be
    // left.
    release_loaded();
    expect_all_released();
  }
}

TEST_F(file_loader, nothing_named) {
  const option_case cases[] = {
      {"no_name", u"quiet root=/dev/vda", u"initrd=", {}},
      {"name_is_the_last_units", u"quiet dtb=", u"dtb=", {}},
      {"no_options", u"", u"dtb=", {}},
      {"name_longer_than_the_options", u"dtb", u"dtb=", {}},
  };
  for (const option_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Finding no occurrence is a result of its own: EFI_NOT_READY with both outputs set to 0 and
    // nothing printed.
    EXPECT_EQ(load(c.options, c.option_name), EFI_NOT_READY);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(firmware.count_calls("AllocatePages"), 0);
    // The text converter is not even looked up until an occurrence has been found.
    EXPECT_EQ(firmware.count_calls("LocateProtocol"), 0);
    EXPECT_TRUE(boot_volume.opened_paths().empty());
    EXPECT_EQ(firmware.console_utf8(), "");
  }
}

TEST_F(file_loader, odd_last_byte_of_the_options_ignored) {
  boot_volume.add_file(u"a", pattern(10, 1));
  // Eight units and one byte make 17 bytes. The value must end after the eighth unit, or the path
  // would gain a unit made partly of memory beyond the block.
  ASSERT_EQ(load(u"initrd=a", u"initrd=", 1), EFI_SUCCESS);
  EXPECT_EQ(loaded(), pattern(10, 1));
  // "dtb=" followed only by the odd byte is no occurrence.
  EXPECT_EQ(load(u"dtb=", u"dtb=", 1), EFI_NOT_READY);
}

TEST_F(file_loader, options_without_a_buffer) {
  // A size of 64 with no buffer must not lead to a read. The name's length is given in bytes, so
  // the four units of dtb= are 8.
  loaded_image.LoadOptions = nullptr;
  loaded_image.LoadOptionsSize = 64;
  EXPECT_EQ(load_files_named_by_option(&loaded_image, u"dtb=", 8, 0xffffffff, &address, &size),
            EFI_NOT_READY);
}

TEST_F(file_loader, invalid_arguments_do_nothing) {
  // These calls bypass load, so the outputs still hold the markers they were initialized with.
  // Missing outputs and a name length of zero or less are refused before the firmware is called at
  // all.
  loaded_image.LoadOptions = nullptr;
  EXPECT_EQ(load_files_named_by_option(&loaded_image, u"dtb=", 8, 0xffffffff, nullptr, &size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_files_named_by_option(&loaded_image, u"dtb=", 8, 0xffffffff, &address, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_files_named_by_option(&loaded_image, u"dtb=", 0, 0xffffffff, &address, &size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_files_named_by_option(&loaded_image, u"dtb=", -8, 0xffffffff, &address, &size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(address, UNTOUCHED);
  EXPECT_EQ(size, UNTOUCHED);
  EXPECT_TRUE(firmware.calls().empty());
}

// The files share one contiguous buffer, which is replaced only when the next file does not fit
// into the pages already held. With 4096 bytes and then 1, the first page is full, so 2 pages are
// allocated for the total of 4097 and the old page is freed.
TEST_F(file_loader, buffer_grows_by_whole_pages) {
  struct growth_case {
    const char* name;
    size_t first;
    size_t second;
    std::vector<uint64_t> pages_allocated;
    std::vector<uint64_t> pages_freed;
  } cases[] = {
      {"second_fits_the_first_page", 100, 200, {1}, {}},
      {"second_needs_a_new_page", 4096, 1, {1, 2}, {1}},
      {"first_empty", 0, 5000, {2}, {}},
      {"both_fill_pages", 8192, 4096, {2, 3}, {2}},
  };
  for (const growth_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also drops the FreePages call made by the previous case's release, which would otherwise
    // appear among this case's frees.
    firmware.clear_calls();
    boot_volume.add_file(u"first", pattern(c.first, 11));
    boot_volume.add_file(u"second", pattern(c.second, 22));
    ASSERT_EQ(load(u"initrd=first initrd=second"), EFI_SUCCESS);
    EXPECT_EQ(loaded(), joined({pattern(c.first, 11), pattern(c.second, 22)}));
    std::vector<uint64_t> allocated, freed;
    for (const auto& call : firmware.calls_of("AllocatePages")) {
      // Recorded arguments follow the order of the service's parameters: allocation type, memory
      // type and page count here, address and page count for FreePages.
      EXPECT_EQ(call.arguments[0], uint64_t{AllocateMaxAddress});
      EXPECT_EQ(call.arguments[1], uint64_t{EfiLoaderData});
      allocated.push_back(call.arguments[2]);
    }
    for (const auto& call : firmware.calls_of("FreePages")) {
      freed.push_back(call.arguments[1]);
    }
    EXPECT_EQ(allocated, c.pages_allocated);
    EXPECT_EQ(freed, c.pages_freed);
    // The sum is rounded up to whole pages, so 4097 bytes count as 2 and 8192 + 4096 as exactly 3.
    EXPECT_EQ(loader_pages(), (c.first + c.second + 4095) / 4096);
    release_loaded();
    expect_all_released();
  }
}

TEST_F(file_loader, empty_files_load_nothing) {
  boot_volume.add_file(u"a", {});
  boot_volume.add_file(u"b", {});
  // Both files are opened, but a total of zero bytes ends like a search without an occurrence: no
  // buffer, no read and no error message.
  EXPECT_EQ(load(u"dtb=a dtb=b", u"dtb="), EFI_NOT_READY);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(boot_volume.opened_paths(), (std::vector<std::u16string>{u"a", u"b"}));
  EXPECT_EQ(firmware.count_calls("AllocatePages"), 0);
  EXPECT_EQ(firmware.count_calls("Read"), 0);
  expect_all_released();
}

TEST_F(file_loader, short_reads_are_continued) {
  file_entry& file = boot_volume.add_file(u"a", pattern(1000, 9));
  file.read_limit = 7;
  ASSERT_EQ(load(u"initrd=a"), EFI_SUCCESS);
  EXPECT_EQ(loaded(), pattern(1000, 9));
  auto reads = firmware.calls_of("Read");
  // At 7 bytes a read, 142 reads bring 994 bytes and the 143rd brings the last 6. No further read
  // is made to look for the end.
  ASSERT_EQ(reads.size(), 143u);
  EXPECT_EQ(reads[0].arguments[1], 1000u);  // one request for the whole file
  // Each request asks for all that is still missing, here 1000 - 7.
  EXPECT_EQ(reads[1].arguments[1], 993u);
  expect_all_released();
}

TEST_F(file_loader, files_from_text_device_paths) {
  other_volume.add_file(u"dir\\f", pattern(50, 1));
  boot_volume.add_file(u"g", pattern(60, 2));
  ASSERT_EQ(load(u"initrd=VenHw(other)/\\dir\\f initrd=g initrd=VenHw(other)/dir/f"),
            EFI_SUCCESS);
  EXPECT_EQ(loaded(), joined({pattern(50, 1), pattern(60, 2), pattern(50, 1)}));
  // The first value keeps its leading backslash because it is one file-path node; the last arrives
  // as two nodes, dir and f, which the loader joins.
  EXPECT_EQ(other_volume.opened_paths(), (std::vector<std::u16string>{u"\\dir\\f", u"dir\\f"}));
  EXPECT_EQ(boot_volume.opened_paths(), (std::vector<std::u16string>{u"g"}));
  // Every converted path is freed.
  EXPECT_EQ(firmware.count_calls("ConvertTextToDevicePath"), 3);
  expect_all_released();
}

// File-path nodes in a row name one path, each relative to the one before.
TEST_F(file_loader, file_path_nodes_in_a_row_joined) {
  // Puts the given nodes behind the other volume's own device nodes, so that the firmware finds
  // that volume and the rest is left as the file's path.
  auto raw_path = [&](std::initializer_list<std::vector<uint8_t>> nodes) {
    std::vector<uint8_t> bytes = other_volume.device_nodes();
    for (const std::vector<uint8_t>& node : nodes) {
      bytes.insert(bytes.end(), node.begin(), node.end());
    }
    return fake_firmware::device_path_of(std::move(bytes));
  };
  using fake_firmware::file_path_node;
  // These texts stand for node sequences chosen by hand, such as an empty node or a device node
  // between two file-path nodes.
  converter.set_raw_path(u"VenHw(other)/slash-ended",
                         raw_path({file_path_node(u"dir\\"), file_path_node(u"f")}));
  converter.set_raw_path(u"VenHw(other)/empty-between",
                         raw_path({file_path_node(u"dir"), file_path_node(u""), file_path_node(u"f")}));
  converter.set_raw_path(
      u"VenHw(other)/other-node-between",
      raw_path({file_path_node(u"dir"), other_volume.device_nodes(), file_path_node(u"f")}));
  converter.set_raw_path(u"VenHw(other)/long",
                         raw_path({file_path_node(repeated(u'x', 200)),
                                   file_path_node(repeated(u'y', 100))}));
  // In the long case 200 units, one backslash and 54 of the 100 remaining units make 255, which is
  // the limit for the joined path as well.
  struct join_case {
    const char* name;
    std::u16string value;
    std::u16string opened;
  } cases[] = {
      {"two_nodes", u"VenHw(other)/dir/f", u"dir\\f"},
      {"three_nodes", u"VenHw(other)/a/b/c", u"a\\b\\c"},
      {"one_node_with_backslashes", u"VenHw(other)/\\dir\\f", u"\\dir\\f"},
      // A name that starts with a backslash starts from the root.
      {"backslash_starts_from_the_root", u"VenHw(other)/dir/\\f", u"\\f"},
      {"no_second_backslash", u"VenHw(other)/slash-ended", u"dir\\f"},
      {"empty_node_adds_nothing", u"VenHw(other)/empty-between", u"dir\\f"},
      {"other_node_ends_the_path", u"VenHw(other)/other-node-between", u"dir"},
      {"cut_at_255_units", u"VenHw(other)/long",
       repeated(u'x', 200) + u"\\" + repeated(u'y', 54)},
  };
  for (const join_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Open takes a leading backslash to the root, where the volume's paths start.
    other_volume.add_file(c.opened.substr(c.opened.find_first_not_of(u'\\')), pattern(9, 4));
    size_t opened_before = other_volume.opened_paths().size();
    ASSERT_EQ(load(u"initrd=" + c.value), EFI_SUCCESS);
    // One more open and no other: the nodes are joined first and are not opened one after the
    // other.
    ASSERT_EQ(other_volume.opened_paths().size(), opened_before + 1);
    EXPECT_EQ(other_volume.opened_paths().back(), c.opened);
    EXPECT_EQ(loaded(), pattern(9, 4));
    EXPECT_EQ(firmware.console_utf8(), "");
    release_loaded();
    expect_all_released();
  }
}

// A directory's Read returns its entries, one record per call: it is
// refused before anything is read, whatever size the firmware reports for it.
TEST_F(file_loader, directories_refused) {
  // The earlier file in one case gives the loader a page that it has to free when the directory
  // behind it is refused.
  boot_volume.add_file(u"a", pattern(100, 1));
  struct directory_case {
    const char* name;
    std::u16string options;
    uint64_t reported_size;
    std::vector<std::u16string> entries;
    std::vector<uint64_t> pages_freed;
  } cases[] = {
      {"size_of_its_clusters", u"initrd=dir", 4096, {u"a.img", u"b.img"}, {}},
      {"size_0", u"initrd=dir", 0, {u"a.img"}, {}},
      {"empty", u"initrd=dir", 4096, {}, {}},
      {"after_a_file", u"initrd=a initrd=\\dir", 4096, {u"a.img"}, {1}},
      {"by_device_path", u"initrd=VenHw(boot)/dir", 4096, {u"a.img"}, {}},
  };
  for (const directory_case& c : cases) {
    SCOPED_TRACE(c.name);
    boot_volume.add_directory(u"dir", c.entries, c.reported_size);
    firmware.clear_console();
    firmware.clear_calls();
    EXPECT_EQ(load(c.options), EFI_LOAD_ERROR);
    // The same name is expected for all cases, with or without a leading backslash and by device
    // path too.
    EXPECT_EQ(firmware.console_utf8(), "EFI stub: ERROR: Not a file: dir is a directory\r\n");
    // Only the case that loads a file first frees a page, and that file accounts for its single
    // read. The directory itself adds none.
    int reads_of_the_file_before = c.pages_freed.empty() ? 0 : 1;
    EXPECT_EQ(firmware.count_calls("Read"), reads_of_the_file_before);
    std::vector<uint64_t> freed;
    for (const auto& call : firmware.calls_of("FreePages")) {
      freed.push_back(call.arguments[1]);
    }
    EXPECT_EQ(freed, c.pages_freed);
    expect_failure_cleaned_up();
  }
}

TEST_F(file_loader, text_protocol_kept_once_found) {
  boot_volume.add_file(u"a", pattern(5, 1));
  // Not there yet: every occurrence looks again and uses the image's volume.
  firmware.script_status("LocateProtocol", EFI_NOT_FOUND, 2);
  ASSERT_EQ(load(u"dtb=a dtb=a", u"dtb="), EFI_SUCCESS);
  EXPECT_EQ(firmware.count_calls("LocateProtocol"), 2);
  EXPECT_EQ(text_to_path_protocol, nullptr);
  EXPECT_EQ(firmware.count_calls("ConvertTextToDevicePath"), 0);
  release_loaded();
  // Found once, it serves every later call, for any option.
  ASSERT_EQ(load(u"dtb=a", u"dtb="), EFI_SUCCESS);
  release_loaded();
  ASSERT_EQ(load(u"initrd=a initrd=a"), EFI_SUCCESS);
  // Two failed lookups and the one that succeeded. The three later occurrences make three
  // conversions and share the protocol found for the first of them.
  EXPECT_EQ(firmware.count_calls("LocateProtocol"), 3);
  EXPECT_NE(text_to_path_protocol, nullptr);
  EXPECT_EQ(firmware.count_calls("ConvertTextToDevicePath"), 3);
  EXPECT_EQ(firmware.console_utf8(), "");
  expect_all_released();
}

TEST_F(file_loader, device_path_fall_backs) {
  // The whole value serves as a file name on the image's volume once its slash has become a
  // backslash. The three files have 5, 6 and 7 bytes, and 7 is expected in no case, so loading
  // from the other volume would show up as a missing fall-back.
  boot_volume.add_file(u"VenHw(other)\\f", pattern(5, 1));
  boot_volume.add_file(u"f", pattern(6, 2));
  other_volume.add_file(u"f", pattern(7, 3));
  struct fall_back_case {
    const char* name;
    std::function<void()> arrange;
    std::u16string options;
    std::vector<uint8_t> expected;
    const char* message;
  } cases[] = {
      {"converter_answers_null", [&] { converter.answer_null = true; }, u"initrd=f",
       pattern(6, 2), ""},
      {"no_file_system_on_the_path", [] {}, u"initrd=f", pattern(6, 2), ""},
      {"locate_device_path_fails",
       [&] { firmware.script_status("LocateDevicePath", EFI_DEVICE_ERROR); },
       u"initrd=VenHw(other)/f", pattern(5, 1), ""},
      {"file_system_not_on_the_handle",
       [&] { firmware.script_status("HandleProtocol", EFI_DEVICE_ERROR); },
       u"initrd=VenHw(other)/f", pattern(5, 1), ""},
      // The image's volume gets the value as written, slashes rewritten.
      {"open_volume_not_found", [&] { firmware.script_status("OpenVolume", EFI_NOT_FOUND); },
       u"initrd=VenHw(other)/f", pattern(5, 1), "EFI stub: ERROR: Failed to open volume\r\n"},
      {"open_volume_unsupported", [&] { firmware.script_status("OpenVolume", EFI_UNSUPPORTED); },
       u"initrd=VenHw(other)/f", pattern(5, 1), "EFI stub: ERROR: Failed to open volume\r\n"},
  };
  for (const fall_back_case& c : cases) {
    SCOPED_TRACE(c.name);
    firmware.clear_console();
    // Cleared here because the first case sets it and it would otherwise stay set for all later
    // ones.
    converter.answer_null = false;
    c.arrange();
    // In the OpenVolume cases the failure has to hit just the first call, as the image's volume is
    // then opened within the same load. Only EFI_NOT_FOUND and EFI_UNSUPPORTED lead there; the
    // failure table shows EFI_DEVICE_ERROR ending the load.
    ASSERT_EQ(load(c.options), EFI_SUCCESS);
    EXPECT_EQ(loaded(), c.expected);
    EXPECT_EQ(firmware.console_utf8(), c.message);
    release_loaded();
    expect_all_released();
  }
}

TEST_F(file_loader, failures_release_everything) {
  // The freed pages tell how far a load got: 1 is the page of file a, while 1 and then 2 means
  // that its buffer had already been replaced by one for 5100 bytes. A size of 4 GiB would become
  // 0 if cut to 32 bits and look like an empty file. The sizes 0xffffff00 and 100 add up to
  // 0xffffff64, which rounds up to 4 GiB of pages.
  struct failure_case {
    const char* name;
    std::function<void()> arrange;
    std::u16string options;
    EFI_STATUS status;
    const char* message;
    std::vector<uint64_t> pages_freed;
  } cases[] = {
      {"second_file_missing", [] {}, u"initrd=a initrd=dir/missing", EFI_NOT_FOUND,
       "EFI stub: ERROR: Failed to open file: dir\\missing\r\n", {1}},
      {"empty_value_is_an_empty_path", [] {}, u"initrd=a initrd= initrd=a", EFI_NOT_FOUND,
       "EFI stub: ERROR: Failed to open file: \r\n", {1}},
      {"get_info_fails",
       [&] { firmware.script_status("GetInfo", EFI_DEVICE_ERROR); }, u"initrd=a",
       EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to get file info\r\n", {}},
      {"info_larger_than_the_buffer",
       [&] { boot_volume.find_file(u"b")->info_name = repeated(u'n', 256); },
       u"initrd=a initrd=b", EFI_BUFFER_TOO_SMALL,
       "EFI stub: ERROR: Failed to get file info\r\n", {1}},
      {"allocation_refused", [&] { firmware.refuse_allocation(2); },
       u"initrd=a initrd=big", EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to allocate memory for files\r\n", {1}},
      {"read_fails",
       [&] {
         boot_volume.find_file(u"big")->read_status = EFI_DEVICE_ERROR;
         // The error comes in the middle of the file, after part of the 5000 bytes has been
         // delivered, so the partly filled buffer has to be released as well.
         boot_volume.find_file(u"big")->fail_after = 3000;
       },
       u"initrd=a initrd=big", EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\r\n",
       {1, 2}},  // the old run, then the new one with the new total
      {"zero_bytes_read_before_the_end",
       [&] { boot_volume.find_file(u"b")->reported_size = 200; }, u"initrd=b",
       EFI_LOAD_ERROR, "EFI stub: ERROR: Failed to read file\r\n", {1}},
      {"read_claims_more_than_asked",
       [&] { boot_volume.find_file(u"big")->overstated_bytes = 1; }, u"initrd=big",
       EFI_LOAD_ERROR, "EFI stub: ERROR: Failed to read file\r\n", {2}},
      {"file_of_4_gib", [&] { boot_volume.find_file(u"b")->reported_size = 1ull << 32; },
       u"initrd=a initrd=b", EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to allocate memory for files\r\n", {1}},
      {"total_beyond_32_bits",
       [&] { boot_volume.find_file(u"b")->reported_size = 0xffffff00; }, u"initrd=a initrd=b",
       EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate memory for files\r\n", {1}},
      {"image_volume_without_file_system",
       [&] { loaded_image.DeviceHandle = firmware.new_handle(); }, u"initrd=a", EFI_UNSUPPORTED,
       "EFI stub: ERROR: Failed to handle fs_proto\r\n", {}},
      {"image_volume_does_not_open",
       [&] { firmware.script_status("OpenVolume", EFI_NO_MEDIA); }, u"initrd=a", EFI_NO_MEDIA,
       "EFI stub: ERROR: Failed to open volume\r\n", {}},
      {"device_path_volume_does_not_open",
       [&] { firmware.script_status("OpenVolume", EFI_DEVICE_ERROR); },
       u"initrd=VenHw(other)/f", EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to open volume\r\n",
       {}},
      {"device_without_a_file", [] {}, u"initrd=a initrd=VenHw(other)", EFI_LOAD_ERROR,
       "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\r\n", {1}},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The files are set up anew for each case because arrange alters their entries, for example
    // the reported size. It must run after this, since it looks the entries up by name.
    boot_volume.add_file(u"a", pattern(100, 1));
    boot_volume.add_file(u"b", pattern(100, 2));
    boot_volume.add_file(u"big", pattern(5000, 3));
    other_volume.add_file(u"f", pattern(7, 3));
    // One case points the image at a handle without a file system, and this undoes it for the
    // next.
    loaded_image.DeviceHandle = boot_volume.handle();
    firmware.clear_console();
    firmware.clear_calls();
    c.arrange();
    EXPECT_EQ(load(c.options), c.status);
    EXPECT_EQ(firmware.console_utf8(), c.message);
    std::vector<uint64_t> freed;
    for (const auto& call : firmware.calls_of("FreePages")) {
      freed.push_back(call.arguments[1]);
    }
    // The order counts too: the old pages are freed when the buffer grows, the new ones when the
    // load fails.
    EXPECT_EQ(freed, c.pages_freed);
    expect_failure_cleaned_up();
  }
}

TEST_F(file_loader, file_path_nodes_kept_inside_the_name_area) {
  auto raw_path = [&](const std::vector<uint8_t>& file_node) {
    std::vector<uint8_t> bytes = other_volume.device_nodes();
    bytes.insert(bytes.end(), file_node.begin(), file_node.end());
    return fake_firmware::device_path_of(std::move(bytes));
  };
  // Turns text into little-endian bytes without a terminator, so that a case can leave the
  // terminator out, which file_path_node would not show.
  auto units = [](const std::u16string& text) {
    std::vector<uint8_t> bytes;
    for (char16_t unit : text) {
      bytes.push_back(static_cast<uint8_t>(unit));
      bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return bytes;
  };
  const std::u16string long_name = repeated(u'L', 300);
  // Only the names that a correct cut produces exist on the volume, so a path that is one unit too
  // long or too short would not be found.
  other_volume.add_file(long_name.substr(0, 255), pattern(9, 1));
  other_volume.add_file(u"ab", pattern(8, 2));
  other_volume.add_file(u"abc", pattern(7, 3));
  // A node's length field counts its 4-byte header, so a length of 2 is impossible and must be
  // refused before the name's size is derived from it. In the odd case 7 bytes hold three whole
  // units, and the last byte is dropped.
  struct node_case {
    const char* name;
    std::vector<uint8_t> file_node;
    EFI_STATUS status;
    std::u16string opened;
  } cases[] = {
      // 300 units and no terminator: cut to 255 units and a terminator.
      {"name_beyond_the_area",
       fake_firmware::device_path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, units(long_name)),
       EFI_SUCCESS, long_name.substr(0, 255)},
      // Exactly 256 units with the terminator last: the area's size.
      {"name_filling_the_area",
       fake_firmware::file_path_node(long_name.substr(0, 255)), EFI_SUCCESS,
       long_name.substr(0, 255)},
      {"no_room_for_a_terminator",
       fake_firmware::device_path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, units(u"ab")),
       EFI_SUCCESS, u"ab"},
      {"odd_length",
       fake_firmware::device_path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                                       joined({units(u"abc"), {'d'}})),
       EFI_SUCCESS, u"abc"},
      {"length_below_the_header", {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 2, 0}, EFI_LOAD_ERROR,
       u""},
      {"other_media_node", fake_firmware::device_path_node(MEDIA_DEVICE_PATH, 3, units(u"ab")),
       EFI_LOAD_ERROR, u""},
  };
  for (const node_case& c : cases) {
    SCOPED_TRACE(c.name);
    firmware.clear_console();
    // The same text is used in every case and is given a new meaning each time, so the options
    // never change.
    converter.set_raw_path(u"VenHw(other)/raw", raw_path(c.file_node));
    size_t opened_before = other_volume.opened_paths().size();
    EXPECT_EQ(load(u"dtb=VenHw(other)/raw", u"dtb="), c.status);
    if (c.status == EFI_SUCCESS) {
      ASSERT_EQ(other_volume.opened_paths().size(), opened_before + 1);
      EXPECT_EQ(other_volume.opened_paths().back(), c.opened);
      EXPECT_EQ(firmware.console_utf8(), "");
    } else {
      // The node is rejected before a file is opened on the volume.
      EXPECT_EQ(other_volume.opened_paths().size(), opened_before);
      char expected[80];
      snprintf(expected, sizeof(expected),
               "EFI stub: WARNING: Unexpected device path node type: (4, %x)\r\n",
               c.file_node[1]);
      // Byte 1 of a node is its subtype, so the message ends in (4, 4) for the node with the
      // impossible length and in (4, 3) for the other media node.
      EXPECT_EQ(firmware.console_utf8(), expected);
    }
    // Serves both outcomes: after a refused node the outputs still hold their markers, so nothing
    // is freed and only the page count is checked.
    release_loaded();
    expect_all_released();
  }
}
