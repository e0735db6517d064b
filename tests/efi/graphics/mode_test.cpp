// Applying the video request to the chosen output, and the mode listing.
#include <gtest/gtest.h>

#include "graphics_test_support.h"

namespace {

video_request_record by_mode(uint32_t mode) { return {VIDEO_BY_MODE, {mode}, 0, 0, 0}; }
// The width goes into the slot that by_mode uses for the mode number. The defaults, format -1 and
// depth 0, leave format and depth open, so that only the resolution has to match.
video_request_record by_resolution(uint32_t width, uint32_t height, int32_t format = -1,
                                   uint8_t depth = 0) {
  return {VIDEO_BY_RESOLUTION, {width}, height, format, depth};
}
const video_request_record largest = {VIDEO_AUTO, {0}, 0, 0, 0};
const video_request_record listing = {VIDEO_LIST, {0}, 0, 0, 0};

fake_mode failing_query(fake_mode mode) {
  mode.query_status = EFI_DEVICE_ERROR;
  return mode;
}
// The query still succeeds, but 20 bytes end inside the pixel masks, before PixelsPerScanLine, so
// the stub has to judge the answer by its size and not by its status.
fake_mode short_info(fake_mode mode) {
  mode.size_of_info = 20;
  return mode;
}

// The depth of a bit-mask mode follows from its masks: 8 + 8 + 8 = 24 bits here, and 5 + 6 + 5 =
// 16 bits for the masks below.
constexpr EFI_PIXEL_BITMASK masks_24 = {0xff0000, 0x00ff00, 0x0000ff, 0};
constexpr EFI_PIXEL_BITMASK masks_565 = {0xf800, 0x07e0, 0x001f, 0};

struct outcome {
  std::vector<uint64_t> set_modes;
  std::string console;
  int queries;
  uint16_t width;  // in the record
  uint16_t depth;  // in the record
};

// One output with these modes, tagged as the console; the whole step with the
// request, on a firmware of its own.
outcome run_request(const std::vector<fake_mode>& modes, uint32_t current,
                    const video_request_record& request) {
  reset_stub_globals();
  fake_firmware::firmware fw;
  graphics_output output(modes, current);
  output.install(fw, true);
  video_request = request;
  screen_record* record = screen_record_create();
  EXPECT_EQ(setup_after_probe(record), EFI_SUCCESS);
  // Everything is copied out here because the width and depth live in the record, which the next
  // statement releases.
  outcome result{set_mode_calls(fw), fw.console_utf8(), fw.count_calls("QueryMode"), record->width,
                 record->depth};
  screen_record_release(record);
  // Every mode information block was freed.
  EXPECT_TRUE(fw.live_pool().empty());
  EXPECT_EQ(fw.bad_frees(), 0);
  reset_stub_globals();
  return result;
}

// The number of QueryMode calls is part of the expectation: it shows where a search stopped and
// that the current mode was not queried.
struct request_row {
  const char* name;
  uint32_t current;
  video_request_record request;
  std::vector<uint64_t> set_modes;
  const char* message;  // after "EFI stub: ", or "" for none
  int queries;
};

void check_rows(const std::vector<fake_mode>& modes, const std::vector<request_row>& rows) {
  for (const request_row& r : rows) {
    SCOPED_TRACE(r.name);
    outcome result = run_request(modes, r.current, r.request);
    EXPECT_EQ(result.set_modes, r.set_modes);
    EXPECT_EQ(result.console, *r.message ? std::string("EFI stub: ") + r.message + "\r\n" : "");
    EXPECT_EQ(result.queries, r.queries);
    // The record must describe the mode that is left active: the last one set, or the current one
    // when SetMode was never called. For by_mode(1) from mode 0 that is mode 1 and a width of
    // 1024; for a refused request it stays 800. This holds because the outputs built by
    // run_request never fail SetMode.
    uint32_t described = r.set_modes.empty() ? r.current : uint32_t(r.set_modes.back());
    EXPECT_EQ(result.width, modes[described].info.HorizontalResolution);
  }
}

}  // namespace

// A zeroed request asks for nothing, so the record is filled from what the output already reports,
// without a single query.
TEST(graphics_mode_request, keep_current) {
  outcome result = run_request({bgr_mode(800, 600), rgb_mode(1920, 1080)}, 0, {});
  EXPECT_TRUE(result.set_modes.empty());
  EXPECT_EQ(result.queries, 0);
  EXPECT_EQ(result.width, 800);
}

TEST(graphics_mode_request, by_mode_number) {
  const std::vector<fake_mode> modes = {
      bgr_mode(800, 600),
      rgb_mode(1024, 768),
      blt_only_mode(640, 480),
      failing_query(rgb_mode(1280, 1024)),
      short_info(rgb_mode(1280, 1024)),
      bit_mask_mode(1600, 1200, masks_565),
  };
  // The modes are numbered 0 to 5, so 6 is the first invalid number. It is refused without a
  // query, while a number in range costs one query before its format or its information can be
  // rejected. A refused request prints an error but does not fail the step, since run_request
  // expects EFI_SUCCESS for each row.
  check_rows(
      modes,
      {
          {"the current mode: no query, no SetMode", 0, by_mode(0), {}, "", 0},
          {"another usable mode", 0, by_mode(1), {1}, "", 1},
          {"a bit-mask mode", 1, by_mode(5), {5}, "", 1},
          {"one past the last", 0, by_mode(6), {}, "ERROR: Requested mode is invalid", 0},
          {"far past the last", 0, by_mode(0xffffffff), {}, "ERROR: Requested mode is invalid", 0},
          {"BltOnly", 0, by_mode(2), {}, "ERROR: Invalid PixelFormat", 1},
          {"query fails", 0, by_mode(3), {}, "ERROR: Couldn't get mode information", 1},
          {"query answers too little",
           0,
           by_mode(4),
           {},
           "ERROR: Couldn't get mode information",
           1},
      });
}

TEST(graphics_mode_request, by_resolution) {
  const std::vector<fake_mode> modes = {
      bgr_mode(800, 600),                   // 0
      rgb_mode(1024, 768),                  // 1
      bgr_mode(1024, 768),                  // 2
      bit_mask_mode(1024, 768, masks_24),   // 3
      blt_only_mode(1280, 1024),            // 4
      failing_query(rgb_mode(1920, 1080)),  // 5
      short_info(rgb_mode(1920, 1080)),     // 6
      bgr_mode(1920, 1080),                 // 7
  };
  const char* not_found = "ERROR: Couldn't find requested mode";
  // The current mode is compared first from what the output reports; the others are then queried
  // in ascending order until one matches. Asking for bgr from mode 0 queries 1 and 2, which makes
  // 2 calls; asking for rgb from mode 3 queries 0 and 1, also 2. A search without a match queries
  // the 8 - 1 = 7 other modes.
  check_rows(
      modes,
      {
          {"any format", 0, by_resolution(1024, 768), {1}, "", 1},
          {"bgr", 0, by_resolution(1024, 768, 1), {2}, "", 2},
          {"rgb", 3, by_resolution(1024, 768, 0), {1}, "", 2},
          {"24 bits: the bit-mask mode only", 0, by_resolution(1024, 768, -1, 24), {3}, "", 3},
          {"32 bits: 8-bit formats count 32", 3, by_resolution(1024, 768, -1, 32), {1}, "", 2},
          {"the current mode matches first, though mode 1 matches too",
           2,
           by_resolution(1024, 768),
           {},
           "",
           0},
          {"the current mode with the wrong format",
           0,
           by_resolution(800, 600, 0),
           {},
           not_found,
           7},
          {"24 bits against a 32-bit current mode",
           0,
           by_resolution(800, 600, -1, 24),
           {},
           not_found,
           7},
          {"BltOnly never matches", 0, by_resolution(1280, 1024), {}, not_found, 7},
          {"failed and short queries are passed over", 0, by_resolution(1920, 1080), {7}, "", 7},
          {"no such resolution", 0, by_resolution(1023, 768), {}, not_found, 7},
      });
}

TEST(graphics_mode_request, largest_mode) {
  struct row {
    const char* name;
    std::vector<fake_mode> modes;
    uint32_t current;
    std::vector<uint64_t> set_modes;
  };
  // Area is compared first and depth only breaks a tie: 2560 x 1440 is 3686400 pixels and beats
  // 1920 x 1080 with 2073600, although it has 16 bits against 24. When both are equal the current
  // mode is kept, which saves a SetMode, and among other modes the lower number wins.
  const row rows[] = {
      {"equal area: more bits win",
       {rgb_mode(1920, 1080), bit_mask_mode(1920, 1080, masks_24)},
       1,
       {0}},
      {"equal area and bits: the current mode stays",
       {rgb_mode(1920, 1080), bgr_mode(1920, 1080)},
       1,
       {}},
      {"the larger area wins over more bits",
       {bit_mask_mode(1920, 1080, masks_24), bit_mask_mode(2560, 1440, masks_565)},
       0,
       {1}},
      {"ties stay with the lower number",
       {bgr_mode(800, 600), rgb_mode(1024, 768), bgr_mode(1024, 768)},
       0,
       {1}},
      {"unusable and unreadable modes are passed over",
       {bgr_mode(800, 600), blt_only_mode(4096, 2160), failing_query(rgb_mode(3840, 2160)),
        short_info(rgb_mode(3840, 2160)), rgb_mode(1024, 768)},
       0,
       {4}},
      {"the current mode is the largest", {rgb_mode(640, 480), bgr_mode(1024, 768)}, 1, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    outcome result = run_request(r.modes, r.current, largest);
    EXPECT_EQ(result.set_modes, r.set_modes);
    EXPECT_EQ(result.console, "");
    // Every mode but the current one is asked.
    EXPECT_EQ(result.queries, static_cast<int>(r.modes.size()) - 1);
  }
}

// The member order matters: output is built from modes, so modes has to be declared, and thereby
// initialized, before it.
class graphics_mode_listing : public efi_test {
 protected:
  const std::vector<fake_mode> modes = {
      bgr_mode(1024, 768),
      rgb_mode(800, 600),
      bit_mask_mode(640, 480, masks_565),
      blt_only_mode(1280, 1024),
      failing_query(rgb_mode(1600, 1200)),
      [] {
        fake_mode mode = rgb_mode(320, 200);
        // A value outside the defined formats, which the listing must show as xxx and mark as
        // unusable instead of failing on it.
        mode.info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(9);
        return mode;
      }(),
      bit_mask_mode(8, 8, {}),
  };
  // Mode 4 has no line because its query fails, yet the heading still counts it in 0-6. Mode 6 has
  // empty masks, so no depth follows its dash, and it is not marked unusable.
  const std::string listing_text =
      "Available graphics modes are 0-6\r\n"
      "  * = current mode\r\n"
      "  - = unusable mode\r\n"
      "Mode   0 * : Resolution 1024x768-bgr\r\n"
      "Mode   1   : Resolution 800x600-rgb\r\n"
      "Mode   2   : Resolution 640x480-16\r\n"
      "Mode   3  -: Resolution 1280x1024-blt\r\n"
      "Mode   5  -: Resolution 320x200-xxx\r\n"
      "Mode   6   : Resolution 8x8-\r\n"
      "\r\n"
      "Press any key to continue (or wait 10 seconds)\r\n";

  // The step runs the whole wait before it returns, so a test has to queue its keys, script its
  // failures and change the console before it calls this.
  screen_record* list_modes() {
    output.install(firmware, true);
    video_request = listing;
    screen_record* record = screen_record_create();
    EXPECT_EQ(setup_after_probe(record), EFI_SUCCESS);
    return record;
  }

  graphics_output output{modes, 0};
};

// The key is already queued, so the wait must end at once: the fake clock has not moved, and the
// timer event must be closed although it never fired.
TEST_F(graphics_mode_listing, a_key_ends_the_wait) {
  firmware.queue_key({0, u'x'});
  screen_record* record = list_modes();
  EXPECT_EQ(firmware.console_utf8(), listing_text);
  EXPECT_EQ(firmware.count_calls("SetMode"), 0);
  EXPECT_EQ(firmware.count_calls("ReadKeyStroke"), 1);
  EXPECT_EQ(firmware.count_calls("Stall"), 0);
  EXPECT_EQ(fake_firmware::clock_now(), 0u);
  EXPECT_EQ(record->width, 1024);
  EXPECT_EQ(fake_firmware::open_timer_events(), 0);
  screen_record_release(record);
  EXPECT_TRUE(firmware.live_pool().empty());
}

TEST_F(graphics_mode_listing, without_a_key_after_ten_seconds) {
  screen_record* record = list_modes();
  EXPECT_EQ(firmware.console_utf8(), listing_text);
  EXPECT_EQ(firmware.count_calls("ReadKeyStroke"), 0);
  EXPECT_EQ(firmware.count_calls("Stall"), 0);
  EXPECT_EQ(fake_firmware::clock_now(), 100000000u);  // 10 s in 100 ns
  // Listing changes no mode and does not replace the normal work of the step: the record is still
  // filled, from the current mode.
  EXPECT_EQ(record->capabilities, SCREEN_CAPABILITY_FILLED);
  screen_record_release(record);
}

TEST_F(graphics_mode_listing, shown_with_every_threshold) {
  // The listing was asked for by the user, so it must appear in full even at this lower threshold.
  log_threshold = 4;
  screen_record_release(list_modes());
  EXPECT_EQ(firmware.console_utf8(), listing_text);
}

TEST_F(graphics_mode_listing, a_failing_key_wait_stalls_ten_seconds) {
  // Without console input, and with a console whose key cannot be read.
  const char* error = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";
  // With no console input there is nothing to wait on, so no timer event may be created and the
  // pause has to come from Stall. Stall counts microseconds and the fake clock 100 ns units, so
  // the same 10 seconds appear as 10000000 in the argument and as 100000000 on the clock.
  firmware.system_table()->ConIn = nullptr;
  screen_record_release(list_modes());
  EXPECT_EQ(firmware.console_utf8(), listing_text + error);
  auto stalls = firmware.calls_of("Stall");
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0].arguments[0], 10000000u);
  EXPECT_EQ(fake_firmware::clock_now(), 100000000u);
  EXPECT_EQ(firmware.count_calls("CreateEvent"), 0);
}

TEST_F(graphics_mode_listing, a_key_that_cannot_be_read_stalls_too) {
  firmware.queue_key({0, u'x'});
  // The queued key ends the wait, and only the read after it fails. This path already holds a
  // timer event, so it must close it before falling back to the stall.
  firmware.script_status("ReadKeyStroke", EFI_DEVICE_ERROR);
  screen_record_release(list_modes());
  EXPECT_EQ(firmware.console_utf8(),
            listing_text + "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n");
  EXPECT_EQ(firmware.count_calls("Stall"), 1);
  EXPECT_EQ(fake_firmware::open_timer_events(), 0);
}
