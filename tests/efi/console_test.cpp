/*
 * Checks the console layer against the fake firmware, which keeps the text of its OutputString
 * calls as separate pieces. The lower tests send wide and UTF-8 strings straight to the console,
 * and the later ones go through log_message, which adds level filtering, a prefix and formatting.
 * Tests look at the pieces when the split into calls matters and at the joined text when it does
 * not. Loops over rows clear the console first, because output otherwise piles up from row to row.
 */
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

class console : public efi_test {
 protected:
  std::vector<std::u16string> pieces() const { return firmware.console_pieces(); }
};

std::u16string units(std::initializer_list<char16_t> list) { return std::u16string(list); }

}  // namespace

TEST_F(console, write_wide_passes_the_string_and_the_status) {
  firmware.script_status("OutputString", EFI_DEVICE_ERROR);
  EXPECT_EQ(console_write_wide(u"hi"), EFI_DEVICE_ERROR);
  ASSERT_EQ(pieces().size(), 1u);
  EXPECT_EQ(pieces()[0], u"hi");
  auto call = firmware.calls_of("OutputString").at(0);
  // The protocol's own pointer is the first argument of OutputString, so this shows that the call
  // went to the system table's ConOut.
  EXPECT_EQ(call.arguments[0], reinterpret_cast<uintptr_t>(firmware.system_table()->ConOut));
}

TEST_F(console, utf8_conversion_table) {
  struct row {
    std::string input;
    std::u16string expected;
  };
  // Bytes that are not well-formed UTF-8 come out one by one, each as the unit of the same value.
  // This covers encoded surrogates (ed a0 80 would be 0xd800), overlong forms (c0 80 would be 0),
  // values past 0x10ffff (f4 90 80 80 would be 0x110000) and sequences cut short.
  const row rows[] = {
      {"a\nb", units({'a', '\r', '\n', 'b'})},
      {bytes({0xf0, 0x9f, 0x98, 0x80}), units({0xd83d, 0xde00})},
      {bytes({0xc3, 0xa9}), units({0x00e9})},
      {bytes({0xe2, 0x82, 0xac}), units({0x20ac})},
      {bytes({0xf4, 0x8f, 0xbf, 0xbf}), units({0xdbff, 0xdfff})},
      {bytes({0xed, 0xa0, 0x80}), units({0x00ed, 0x00a0, 0x0080})},
      {bytes({0xed, 0xbf, 0xbf}), units({0x00ed, 0x00bf, 0x00bf})},  // 0xdfff
      {bytes({0xed, 0x9f, 0xbf}), units({0xd7ff})},
      {bytes({0xee, 0x80, 0x80}), units({0xe000})},
      {bytes({0xc0, 0x80}), units({0x00c0, 0x0080})},
      {bytes({0xe0, 0x80, 0xaf}), units({0x00e0, 0x0080, 0x00af})},
      {bytes({0xf4, 0x90, 0x80, 0x80}), units({0x00f4, 0x0090, 0x0080, 0x0080})},
      {bytes({0xc3}), units({0x00c3})},
      {bytes({0xe2, 0x82}), units({0x00e2, 0x0082})},
      {bytes({0xc3, 'A'}), units({0x00c3, 'A'})},
      {bytes({0x80, 0xbf}), units({0x0080, 0x00bf})},
      {bytes({0xf8, 0x88, 0x80, 0x80, 0x80}), units({0xf8, 0x88, 0x80, 0x80, 0x80})},
      {bytes({0xff, 0xfe}), units({0xff, 0xfe})},
      {bytes({0xe2, 0x82, '\n'}), units({0x00e2, 0x0082, '\r', '\n'})},
  };
  for (const row& r : rows) {
    firmware.clear_console();
    console_write_utf8(r.input.c_str());
    EXPECT_EQ(firmware.console_text(), r.expected) << testing::PrintToString(r.input);
    EXPECT_EQ(pieces().size(), 1u);
  }
}

TEST_F(console, empty_string_calls_nothing) {
  console_write_utf8("");
  EXPECT_EQ(firmware.count_calls("OutputString"), 0);
}

TEST_F(console, pieces_hold_at_most_127_units) {
  console_write_utf8(ascii_run('x', 300).c_str());
  ASSERT_EQ(pieces().size(), 3u);
  // One character may need two units, so a piece of single units ends at 126, and 300 gives 126 +
  // 126 + 48. With 125 units in place a pair still fits and fills the piece to 127, as the two
  // cases below show.
  EXPECT_EQ(pieces()[0].size(), 126u);
  EXPECT_EQ(pieces()[1].size(), 126u);
  EXPECT_EQ(pieces()[2].size(), 48u);

  firmware.clear_console();
  console_write_utf8((ascii_run('y', 125) + "\nz").c_str());
  ASSERT_EQ(pieces().size(), 2u);
  EXPECT_EQ(pieces()[0].size(), 127u);
  EXPECT_EQ(pieces()[0].substr(125), u"\r\n");
  EXPECT_EQ(pieces()[1], u"z");

  firmware.clear_console();
  console_write_utf8((ascii_run('y', 125) + bytes({0xf0, 0x9f, 0x98, 0x80})).c_str());
  ASSERT_EQ(pieces().size(), 1u);
  EXPECT_EQ(pieces()[0].size(), 127u);
}

TEST_F(console, log_levels_against_thresholds) {
  struct row {
    int32_t threshold;
    const char* message;
    bool shown;
  };
  // A message is shown when its level is below the threshold, so an equal level is hidden: "7" at
  // threshold 7 is not shown, while "0" at 4 is.
  const row rows[] = {
      {7, EFI_LOG_ERROR "ERROR: e\n", true},   {7, EFI_LOG_INFO "i\n", true},
      {7, EFI_LOG_DEBUG "DEBUG: d\n", false},  {4, EFI_LOG_WARNING "WARNING: w\n", false},
      {4, EFI_LOG_ERROR "ERROR: e\n", true},   {10, EFI_LOG_DEBUG "DEBUG: d\n", true},
      {4, "\001" "0zero\n", true},             {7, "\001" "7seven\n", false},
  };
  for (const row& r : rows) {
    firmware.clear_console();
    log_threshold = r.threshold;
    log_message(r.message);
    // The + 1 steps over the 0x01 marker byte, leaving the level digit and the text for the
    // failure output.
    EXPECT_EQ(!pieces().empty(), r.shown) << r.threshold << " " << r.message + 1;
  }
}

TEST_F(console, levelled_message_gets_the_prefix) {
  log_message(EFI_LOG_ERROR "ERROR: Failed to parse options\n");
  ASSERT_EQ(pieces().size(), 2u);
  EXPECT_EQ(pieces()[0], u"EFI stub: ");
  EXPECT_EQ(pieces()[1], u"ERROR: Failed to parse options\r\n");

  firmware.clear_console();
  log_message(EFI_LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", 1u, 2u);
  EXPECT_TRUE(pieces().empty());
}

TEST_F(console, messages_without_a_marker_are_always_shown_plainly) {
  for (int32_t threshold : {4, 7, 10}) {
    firmware.clear_console();
    log_threshold = threshold;
    log_message("Available graphics modes are 0-%u\n", 3u);
    EXPECT_EQ(firmware.console_utf8(), "Available graphics modes are 0-3\r\n");
  }
  // A 0x01 without a level digit is text.
  firmware.clear_console();
  // The digit 8 lies outside the levels 0 to 7, so the marker byte reaches the screen and no
  // prefix is added.
  log_message("\001" "8x");
  EXPECT_EQ(firmware.console_text(), units({0x0001, '8', 'x'}));
}

TEST_F(console, long_messages_are_cut_at_255_bytes) {
  std::string exact = ascii_run('a', 255);
  log_message("%s", exact.c_str());
  EXPECT_EQ(firmware.console_utf8(), exact);

  firmware.clear_console();
  std::string over = ascii_run('b', 256);
  // The limit applies to the formatted text alone: 255 bytes of it remain although the level
  // marker and the prefix come on top.
  log_message(EFI_LOG_INFO "%s", over.c_str());
  EXPECT_EQ(firmware.console_utf8(),
            "EFI stub: " + ascii_run('b', 255) + "[Message truncated]\r\n");
}

TEST_F(console, statuses_are_shown_as_their_32_bit_values) {
  struct row {
    EFI_STATUS status;
    const char* shown;
  };
  // Errors carry a mark in the top bit, here bit 31, so code 7 reads 0x80000007; a warning has no
  // mark and shows its bare code.
  const row rows[] = {
      {EFI_SUCCESS, "0x0"},
      {EFI_WARN_STALE_DATA, "0x5"},
      {EFI_DEVICE_ERROR, "0x80000007"},
      {EFI_HTTP_ERROR, "0x80000023"},
  };
  for (const row& r : rows) {
    firmware.clear_console();
    log_message("0x%lx", status_for_log(r.status));
    EXPECT_EQ(firmware.console_utf8(), r.shown);
  }
}
