/*
 * Runs command lines through apply_command_line_options and compares the globals it leaves with
 * expected values, then tests take_next_argument and comma_list_has_item directly. The fixture
 * tests share the stub's global variables, so a test that applies several unrelated lines calls
 * reset_stub_globals between them. Failing table rows print their input.
 */
#include <gtest/gtest.h>

#include "efi/options.h"
#include "efi/video_option.h"
#include "test_support.h"

namespace {

class options : public efi_test {
 protected:
  // ASSERT_EQ returns only from this helper, so a caller's own checks still run after a failed
  // status and may report follow-on errors.
  void apply(const std::string& line) {
    std::string copy = line;
    ASSERT_EQ(apply_command_line_options(copy.c_str()), EFI_SUCCESS) << line;
    EXPECT_EQ(copy, line) << "the line itself stays intact";
    EXPECT_TRUE(firmware.live_pool().empty()) << "the working copy is freed";
  }
};

struct globals {
  int32_t threshold;
  uint8_t noinitrd;
  uint8_t novamap;
  uint8_t disable_pci_dma;
  bool operator==(const globals&) const = default;
};

// The order must follow the fields of globals: three of them share the type uint8_t, so a swapped
// pair would still compile.
globals current_globals() { return {log_threshold, opt_noinitrd, opt_novamap, opt_disable_pci_dma}; }

// gtest prints mismatches through this operator. Without the int casts a uint8_t would be streamed
// as a character, not a number.
std::ostream& operator<<(std::ostream& out, const globals& g) {
  return out << "{threshold " << g.threshold << ", noinitrd " << int(g.noinitrd) << ", novamap "
             << int(g.novamap) << ", disable_pci_dma " << int(g.disable_pci_dma) << "}";
}

const globals initial{7, 0, 0, 0};

}  // namespace

TEST(load_time, option_globals) {
  EXPECT_EQ(load_time_stub_globals.log_threshold, 7);
  EXPECT_EQ(load_time_stub_globals.opt_noinitrd, 0);
  EXPECT_EQ(load_time_stub_globals.opt_novamap, 0);
  EXPECT_EQ(load_time_stub_globals.opt_disable_pci_dma, 0);
  const video_request_record& video = load_time_stub_globals.video_request;
  EXPECT_EQ(video.kind, VIDEO_KEEP_CURRENT);
  EXPECT_EQ(video.mode, 0u);
  EXPECT_EQ(video.height, 0u);
  EXPECT_EQ(video.pixel_format, 0);
  EXPECT_EQ(video.depth, 0);
}

TEST_F(options, words_set_the_globals) {
  struct row {
    std::string line;
    globals expected;
  };
  // Later words win: "quiet efi=debug" ends at 10, "efi=debug quiet" at 4. Within one efi= list
  // no_disable_early_pci_dma beats its opposite in either order, but across two efi= words the
  // later one decides. The value of noinitrd is ignored, so noinitrd=0 still sets 1. A bare "--"
  // ends the reading, while "--=1" does not. An unclosed quote swallows the spaces after it, so
  // the name becomes "quiet efi" and matches nothing.
  const row rows[] = {
      {"", initial},
      {"   ", initial},
      {"root=/dev/sda console=ttyAMA0", initial},
      {"quiet", {4, 0, 0, 0}},
      {"quiet efi=debug", {10, 0, 0, 0}},
      {"efi=debug quiet", {4, 0, 0, 0}},
      {"noinitrd", {7, 1, 0, 0}},
      {"noinitrd=0", {7, 1, 0, 0}},
      {"quiet=no", {4, 0, 0, 0}},
      {"efi", initial},
      {"efi=", initial},
      {"efi=novamap", {7, 0, 1, 0}},
      {"efi=novamapx", initial},
      {"efi=,novamap,", {7, 0, 1, 0}},
      {"efi=debug,novamap", {10, 0, 1, 0}},
      {"efi=disable_early_pci_dma", {7, 0, 0, 1}},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", initial},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", initial},
      {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma", {7, 0, 0, 1}},
      {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", initial},
      {"efi=nochunk,foo", initial},
      {"EFI=novamap Quiet", initial},
      {"-- quiet", initial},
      {"--=1 quiet", {4, 0, 0, 0}},
      {"noinitrd -- quiet", {7, 1, 0, 0}},
      {"\"quiet\"", {4, 0, 0, 0}},
      {"efi=\"debug,novamap\"", {10, 0, 1, 0}},
      {"\"quiet efi=debug", initial},
      {"\"quiet efi=debug\"", initial},
      {"quiet\tefi=debug", {10, 0, 0, 0}},
      {"quiet\vnoinitrd", {4, 1, 0, 0}},
      {"quiet\xa0noinitrd", {4, 1, 0, 0}},
      {"=debug", initial},
      {"=quiet", initial},
      {"x=\"a b\" quiet", {4, 0, 0, 0}},
      {"x=\"a quiet", initial},
  };
  for (const row& r : rows) {
    reset_stub_globals();
    apply(r.line);
    EXPECT_EQ(current_globals(), r.expected) << "line: " << r.line;
  }
}

TEST_F(options, novamap_is_never_cleared_by_the_line) {
  opt_novamap = 1;
  apply("efi=debug");
  EXPECT_EQ(opt_novamap, 1);
}

TEST_F(options, video_values_go_to_the_video_parser) {
  apply("video=efifb:list");
  EXPECT_EQ(video_request.kind, VIDEO_LIST);

  reset_stub_globals();
  // None of these values starts with "efifb:", so the request keeps its reset kind even though the
  // first one ends in list.
  apply("video=vesafb:list video=efifb video=efi");
  EXPECT_EQ(video_request.kind, VIDEO_KEEP_CURRENT);

  reset_stub_globals();
  apply("video=efifb:mode=2 video=efifb:auto");
  EXPECT_EQ(video_request.kind, VIDEO_AUTO);

  reset_stub_globals();
  apply("video=\"efifb:1024x768-bgr\"");
  EXPECT_EQ(video_request.kind, VIDEO_BY_RESOLUTION);
  EXPECT_EQ(video_request.pixel_format, 1);
}

TEST_F(options, only_the_first_1023_bytes_are_read) {
  // The run of x fills offsets 0 to 1021 and the space offset 1022, the last byte read, so "quiet"
  // starts one byte too late.
  std::string line = ascii_run('x', 1022) + " quiet";
  apply(line);
  EXPECT_EQ(log_threshold, 7);  // "quiet" lies past the 1023 bytes
  ASSERT_EQ(firmware.calls_of("AllocatePool").size(), 1u);
  EXPECT_EQ(firmware.calls_of("AllocatePool")[0].arguments[0], uint64_t{EfiLoaderData});
  EXPECT_EQ(firmware.calls_of("AllocatePool")[0].arguments[1], 1024u);
}

TEST_F(options, copy_allocation_failure_is_returned) {
  firmware.refuse_allocation(1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(apply_command_line_options("quiet"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(log_threshold, 7);
  EXPECT_EQ(firmware.count_calls("FreePool"), 0);
}

TEST(take_next_argument, splitting_table) {
  struct row {
    std::string line;
    const char* name;
    const char* value;  // nullptr: no '='
    size_t next;        // offset of the returned cursor
  };
  // The first '=' after the first character splits name from value: "a==b" gives "=b", while
  // "=a=b" keeps its leading '='. A quote inside a word shields spaces but stays in the text. In
  // the row with "a=b" in quotes before c, the word covers offsets 0 to 4 and the space is 5, so
  // the cursor is 6.
  const row rows[] = {
      {"quiet", "quiet", nullptr, 5},
      {"quiet  next", "quiet", nullptr, 7},
      {"a=b c", "a", "b", 4},
      {"a==b", "a", "=b", 4},
      {"=a=b", "=a", "b", 4},
      {"=debug", "=debug", nullptr, 6},
      {"\"quiet\"", "quiet", nullptr, 7},
      {"\"\"", "", nullptr, 2},
      {"\"", "", nullptr, 1},
      {"efi=\"debug,novamap\"", "efi", "debug,novamap", 19},
      {"a\"b c\"d", "a\"b c\"d", nullptr, 7},
      {"\"quiet efi=debug", "quiet efi", "debug", 16},
      {"\"a=b\" c", "a", "b", 6},
      {"a=\"b\"c", "a", "b\"c", 6},
      {"a=\"", "a", "", 3},
      {"x=\"a b\" y", "x", "a b", 8},
      {"tab\there", "tab", nullptr, 4},
  };
  for (const row& r : rows) {
    // The parser takes a char* and yields terminated strings, so each row gets its own writable
    // copy ending in a zero.
    std::vector<char> buffer(r.line.begin(), r.line.end());
    buffer.push_back(0);
    char* name = nullptr;
    char* value = nullptr;
    char* next = take_next_argument(buffer.data(), &name, &value);
    EXPECT_STREQ(name, r.name) << r.line;
    if (r.value == nullptr) {
      EXPECT_EQ(value, nullptr) << r.line;
    } else {
      EXPECT_STREQ(value, r.value) << r.line;
    }
    EXPECT_EQ(static_cast<size_t>(next - buffer.data()), r.next) << r.line;
  }
}

TEST(comma_list_has_item, exact_elements_only) {
  struct row {
    const char* list;
    const char* item;
    bool found;
  };
  // A match has to span a whole element: an item that is merely the tail or the start of one does
  // not count. Empty elements from leading or doubled commas are passed over.
  const row rows[] = {
      {"novamap", "novamap", true},
      {"debug,novamap", "novamap", true},
      {"novamap,debug", "novamap", true},
      {"novamapx", "novamap", false},
      {"xnovamap", "novamap", false},
      {"no_disable_early_pci_dma", "disable_early_pci_dma", false},
      {"", "debug", false},
      {",,debug,", "debug", true},
      {"deb", "debug", false},
      {"debug,", "debug", true},
  };
  for (const row& r : rows) {
    EXPECT_EQ(comma_list_has_item(r.list, r.item), r.found) << r.list << " / " << r.item;
  }
}
