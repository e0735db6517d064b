/*
 * Checks how an option string ends up in the global video_request. The table test loads marker
 * values into the global, parses one string and compares the whole record, so a field touched by
 * mistake shows up as well as a wrong result. Two more tests cover the starting value and
 * successive calls, and the last one pins prefix matching to exact, case-sensitive bytes.
 */
#include <gtest/gtest.h>

#include "efi/video_option.h"
#include "test_support.h"

namespace {

// Comparable copy of the global's fields; mode_or_width mirrors video_request.width, which carries
// the mode number for VIDEO_BY_MODE.
struct request {
  uint32_t kind;
  uint32_t mode_or_width;
  uint32_t height;
  int32_t pixel_format;
  uint8_t depth;
  bool operator==(const request&) const = default;
};

std::ostream& operator<<(std::ostream& out, const request& r) {
  return out << "{kind " << r.kind << ", " << r.mode_or_width << ", " << r.height << ", format "
             << r.pixel_format << ", depth " << int(r.depth) << "}";
}

request current_request() {
  return {video_request.kind, video_request.width, video_request.height,
          video_request.pixel_format, video_request.depth};
}

// A marker left in every field, to see which fields an item writes.
const request untouched{VIDEO_KEEP_CURRENT, 0xaaaa, 0xbbbb, 77, 99};

void preset(const request& r) {
  video_request.kind = r.kind;
  video_request.width = r.mode_or_width;
  video_request.height = r.height;
  video_request.pixel_format = r.pixel_format;
  video_request.depth = r.depth;
}

class video_option : public efi_test {};

}  // namespace

TEST_F(video_option, items_table) {
  struct row {
    const char* value;
    request expected;
  };
  // The rows pin number bases and field widths: 010 is octal 8, 09 is rejected because 9 is no
  // octal digit, 4294967297 is 2^32 + 1 and leaves 1, and depth 300 leaves 300 - 256 = 44 in the
  // uint8_t. A resolution without a suffix sets format -1 and depth 0, while mode, auto and list
  // leave both alone.
  const row rows[] = {
      {"", untouched},
      {",,", untouched},
      {"mode=3", {VIDEO_BY_MODE, 3, 0xbbbb, 77, 99}},
      {"mode=0x1f", {VIDEO_BY_MODE, 31, 0xbbbb, 77, 99}},
      {"mode=010", {VIDEO_BY_MODE, 8, 0xbbbb, 77, 99}},
      {"mode=09", untouched},
      {"mode=", {VIDEO_BY_MODE, 0, 0xbbbb, 77, 99}},
      {"mode=,", {VIDEO_BY_MODE, 0, 0xbbbb, 77, 99}},
      {"mode=4294967297", {VIDEO_BY_MODE, 1, 0xbbbb, 77, 99}},
      {"1024x768", {VIDEO_BY_RESOLUTION, 1024, 768, -1, 0}},
      {"1024x768-rgb", {VIDEO_BY_RESOLUTION, 1024, 768, 0, 0}},
      {"1024x768-bgr", {VIDEO_BY_RESOLUTION, 1024, 768, 1, 0}},
      {"1024x768-32", {VIDEO_BY_RESOLUTION, 1024, 768, -1, 32}},
      {"1024x768-0", {VIDEO_BY_RESOLUTION, 1024, 768, -1, 0}},
      {"1024x768-300", {VIDEO_BY_RESOLUTION, 1024, 768, -1, 44}},
      {"1024X768", untouched},
      {"1024x", untouched},
      {"x768", untouched},
      {"1024x768-", untouched},
      {"1024x768-rgbx", untouched},
      {"1024x768-rgb32", untouched},
      {"1024x768 ", untouched},
      {"auto", {VIDEO_AUTO, 0xaaaa, 0xbbbb, 77, 99}},
      {"list", {VIDEO_LIST, 0xaaaa, 0xbbbb, 77, 99}},
      {"autox", untouched},
      {"list2", untouched},
      {"Auto", untouched},
      {"auto,", {VIDEO_AUTO, 0xaaaa, 0xbbbb, 77, 99}},
      {"1024x768,auto", {VIDEO_AUTO, 1024, 768, -1, 0}},
      {"auto,bogus", {VIDEO_AUTO, 0xaaaa, 0xbbbb, 77, 99}},
      {"mode=3,800x600-rgb,list", {VIDEO_LIST, 800, 600, 0, 0}},
      {"bogus,mode=5", {VIDEO_BY_MODE, 5, 0xbbbb, 77, 99}},
      {"800x600,bad-item,", {VIDEO_BY_RESOLUTION, 800, 600, -1, 0}},
  };
  for (const row& r : rows) {
    // The global outlives each parse, so without this a row would start from the previous row's
    // result.
    preset(untouched);
    parse_video_option(r.value);
    EXPECT_EQ(current_request(), r.expected) << "value: " << r.value;
  }
}

TEST_F(video_option, starts_as_keep_current) {
  EXPECT_EQ(current_request(), (request{VIDEO_KEEP_CURRENT, 0, 0, 0, 0}));
}

TEST_F(video_option, later_options_win) {
  parse_video_option("mode=2");
  parse_video_option("auto");
  EXPECT_EQ(video_request.kind, VIDEO_AUTO);
  // An unrecognised item leaves the earlier choice standing.
  parse_video_option("garbage");
  EXPECT_EQ(video_request.kind, VIDEO_AUTO);
}

TEST(has_prefix, byte_exact) {
  EXPECT_TRUE(has_prefix("mode=3", "mode="));
  EXPECT_TRUE(has_prefix("abc", ""));
  EXPECT_TRUE(has_prefix("rgb", "rgb"));
  EXPECT_FALSE(has_prefix("rg", "rgb"));
  EXPECT_FALSE(has_prefix("Mode=3", "mode="));
}
