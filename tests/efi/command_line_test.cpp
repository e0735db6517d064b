#include <gtest/gtest.h>
#include <string.h>

#include "efi/command_line.h"
#include "efi/options.h"
#include "efi/uefi/protocols/loaded_image.h"
#include "test_support.h"

namespace {

class command_line : public efi_test {
 protected:
  // Runs the conversion on the given units (all of them passed as options,
  // plus odd_bytes more in the size) and returns the line; the block is checked
  // to be exactly strlen + 1 bytes of pool and then freed.
  std::string convert(const std::u16string& options, uint32_t odd_bytes = 0) {
    storage_.assign(options.begin(), options.end());
    storage_.push_back(0x7e7e);  // beyond the size: must never be read as text
    EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
    loaded_image.LoadOptions = storage_.data();
    loaded_image.LoadOptionsSize = static_cast<uint32_t>(options.size() * 2 + odd_bytes);
    return take(command_line_from_load_options(&loaded_image));
  }

  std::string take(char* line) {
    EXPECT_NE(line, nullptr);
    if (line == nullptr) return {};
    std::string text(line);
    auto block = firmware.live_pool().find(line);
    EXPECT_NE(block, firmware.live_pool().end());
    if (block != firmware.live_pool().end()) {
      last_block_size_ = block->second;
    }
    firmware.boot_services()->FreePool(line);
    return text;
  }

  std::vector<char16_t> storage_;
  size_t last_block_size_ = 0;
};

std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace

TEST_F(command_line, empty_options) {
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  EXPECT_EQ(take(command_line_from_load_options(&loaded_image)), "");
  EXPECT_EQ(last_block_size_, 1u);
  EXPECT_EQ(firmware.count_calls("LocateProtocol"), 0);  // nothing measured

  loaded_image.LoadOptionsSize = 6;  // no buffer at all: nothing to read or measure
  EXPECT_EQ(take(command_line_from_load_options(&loaded_image)), "");
  EXPECT_EQ(firmware.count_calls("LocateProtocol"), 0);
}

TEST_F(command_line, one_byte_is_measured_but_gives_no_line) {
  firmware.install_tcg2();
  EXPECT_EQ(convert(u"", 1), "");
  ASSERT_EQ(firmware.tcg2_events().size(), 1u);
  EXPECT_EQ(firmware.tcg2_events()[0].data_length, 1u);
}

TEST_F(command_line, first_line_is_kept_and_everything_measured) {
  firmware.install_tcg2();
  std::u16string options = u"quiet\nroot=/dev/sda";
  EXPECT_EQ(convert(options), "quiet");
  EXPECT_EQ(last_block_size_, 6u);
  ASSERT_EQ(firmware.calls_of("AllocatePool").size(), 2u);  // the event, then the line
  EXPECT_EQ(firmware.calls_of("AllocatePool")[1].arguments[0], uint64_t{EfiLoaderData});
  ASSERT_EQ(firmware.tcg2_events().size(), 1u);
  const auto& event = firmware.tcg2_events()[0];
  EXPECT_EQ(event.data_length, options.size() * 2);
  EXPECT_EQ(event.data_address, reinterpret_cast<uintptr_t>(storage_.data()));
  EXPECT_EQ(memcmp(event.data.data(), options.data(), event.data.size()), 0);
  // Measured before converting: the measurement came first.
  EXPECT_EQ(firmware.calls()[0].service, "LocateProtocol");

  EXPECT_EQ(convert(std::u16string(u"a b\0c d", 7)), "a b");
  EXPECT_EQ(firmware.tcg2_events()[1].data_length, 14u);
}

TEST_F(command_line, length_limit_and_cut_points) {
  struct row {
    std::string line;
    size_t kept;
    int reported;  // -1: no message
  };
  std::string blank_at_1000 = ascii_run('a', 1000) + " " + ascii_run('b', 29);
  std::string quoted = "\"" + ascii_run('q', 1098) + "\"";
  std::string many_blanks = "a b " + ascii_run('c', 1100);
  std::string tab_cut = ascii_run('t', 600) + "\t" + ascii_run('u', 600);
  const row rows[] = {
      {ascii_run('x', 1023), 1023, -1},
      {blank_at_1000, 1000, 1000},
      {ascii_run('y', 1023) + " ", 1023, 1023},
      {ascii_run('y', 1023) + " z", 1023, 1023},
      {ascii_run('z', 1024), 0, 0},
      {quoted, 0, 0},
      {many_blanks, 3, 3},
      {tab_cut, 600, 600},
      {"\"a b\" " + ascii_run('d', 1100), 5, 5},
  };
  for (const row& r : rows) {
    firmware.clear_console();
    std::string line = convert(wide(r.line));
    EXPECT_EQ(line, r.line.substr(0, r.kept)) << r.line.size();
    if (r.reported < 0) {
      EXPECT_TRUE(firmware.console_pieces().empty());
    } else {
      EXPECT_EQ(firmware.console_utf8(),
                "EFI stub: ERROR: Command line is too long: truncated to " +
                    std::to_string(r.reported) + " bytes\r\n");
    }
  }
}

TEST_F(command_line, an_error_is_shown_even_with_quiet_applied_later) {
  // The line asks for "quiet", which is applied only after the line is made;
  // the error is level 3 and stays visible once "quiet" is in force too.
  std::u16string options = wide("quiet " + ascii_run('k', 2000));
  std::string line = convert(options);
  EXPECT_EQ(line, "quiet");
  EXPECT_EQ(firmware.console_utf8(),
            "EFI stub: ERROR: Command line is too long: truncated to 5 bytes\r\n");

  ASSERT_EQ(apply_command_line_options(line.c_str()), EFI_SUCCESS);
  ASSERT_EQ(log_threshold, 4);
  firmware.clear_console();
  convert(options);
  EXPECT_EQ(firmware.console_utf8(),
            "EFI stub: ERROR: Command line is too long: truncated to 5 bytes\r\n");
}

TEST_F(command_line, utf16_byte_counts_and_conversion) {
  struct row {
    std::u16string options;
    std::string line;
  };
  const row rows[] = {
      {u"\u00e9", "\xc3\xa9"},
      {u"\u20ac", "\xe2\x82\xac"},
      {std::u16string{0xd83d, 0xde00}, "\xf0\x9f\x98\x80"},
      {std::u16string{0xdc00}, "\xef\xbf\xbd"},
      {std::u16string{'a', 0xd800, 'b'}, "a\xef\xbf\xbd" "b"},
      {std::u16string{'a', 0xd800}, "a"},  // a last high surrogate counts nothing
      {u"a\u00a0b", "a\xc2\xa0" "b"},
      // The ends of the surrogate ranges.
      {std::u16string{0xdbff, 0xdfff}, "\xf4\x8f\xbf\xbf"},
      {std::u16string{0xdbff, 'a'}, "\xef\xbf\xbd" "a"},
      {std::u16string{0xdfff}, "\xef\xbf\xbd"},
      {std::u16string{'a', 0xdbff}, "a"},
      {std::u16string{0xd7ff, 0xe000}, "\xed\x9f\xbf\xee\x80\x80"},
      {std::u16string{0xd800, 0xdc00}, "\xf0\x90\x80\x80"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(convert(r.options), r.line);
    EXPECT_EQ(last_block_size_, r.line.size() + 1);
  }
}

TEST_F(command_line, multi_byte_characters_count_towards_the_limit) {
  // 341 euro signs are 1023 bytes: whole. 342 are 1026: cut at the blank.
  std::u16string euros(341, u'\u20ac');
  EXPECT_EQ(convert(euros).size(), 1023u);
  std::u16string over = u"ab " + std::u16string(342, u'\u20ac');
  EXPECT_EQ(convert(over), "ab");
  // 0x00a0 is no cut point in the options.
  std::u16string no_blank = u"x\u00a0" + std::u16string(600, u'\u00e9');
  EXPECT_EQ(convert(no_blank), "");
}

TEST_F(command_line, lone_high_surrogate_before_the_end_is_counted_not_written) {
  // Counted 3 bytes, but the printer stops before a high surrogate with only
  // 3 bytes of precision left: the line is 3 bytes shorter than its block.
  std::u16string options = std::u16string(u"ab") + char16_t(0xd800) + u"\nmore";
  EXPECT_EQ(convert(options), "ab");
  EXPECT_EQ(last_block_size_, 6u);
}

TEST_F(command_line, options_at_an_odd_address) {
  // Load options behind device-path nodes of odd length start at an odd byte;
  // they give the same line as the same units at an even one.
  const std::u16string rows[] = {
      u"quiet root=/dev/sda",
      std::u16string{'a', 0xd83d, 0xde00, 0x00e9, 0xdc00, '\n', 'b'},
      std::u16string{'x', 0xd800},
      wide(ascii_run('p', 700) + " " + ascii_run('q', 400)),
  };
  for (const std::u16string& options : rows) {
    std::string expected = convert(options);
    std::vector<uint8_t> shifted(1 + options.size() * 2);
    memcpy(shifted.data() + 1, options.data(), options.size() * 2);
    EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
    loaded_image.LoadOptions = shifted.data() + 1;
    loaded_image.LoadOptionsSize = static_cast<uint32_t>(options.size() * 2);
    EXPECT_EQ(take(command_line_from_load_options(&loaded_image)), expected) << options.size();
  }
  EXPECT_EQ(convert(rows[3]).size(), 700u);
}

TEST_F(command_line, pool_failure_gives_null) {
  firmware.refuse_allocation(1);
  storage_ = {'a', 0};
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  loaded_image.LoadOptions = storage_.data();
  loaded_image.LoadOptionsSize = 2;
  EXPECT_EQ(command_line_from_load_options(&loaded_image), nullptr);
  EXPECT_TRUE(firmware.console_pieces().empty());
  EXPECT_TRUE(firmware.live_pool().empty());
}
