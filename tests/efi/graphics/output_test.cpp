// Choosing the graphics output, setting the mode and the record's lifecycle.
#include <gtest/gtest.h>

#include <memory>

#include "graphics_test_support.h"

namespace {

// Tests that use set_up must release the record themselves before they can expect an empty pool.
class graphics_output_step : public efi_test {
 protected:
  // A fresh record, then the step; the record stays for inspection.
  EFI_STATUS set_up() {
    record = screen_record_create();
    EXPECT_NE(record, nullptr);
    return setup_after_probe(record);
  }
  screen_record* record = nullptr;
};

fake_mode with_format(fake_mode mode, EFI_GRAPHICS_PIXEL_FORMAT format) {
  mode.info.PixelFormat = format;
  return mode;
}

// Changes only the size that is reported; the information itself stays complete, so a rejection
// can only come from the size check.
fake_mode with_info_size(fake_mode mode, UINTN size) {
  mode.size_of_info = size;
  return mode;
}

}  // namespace

TEST(graphics_output_choice, by_console_tag_and_usable_current_mode) {
  // Each output has one mode, and is known by its width in the record.
  struct output_spec {
    fake_mode current;
    bool console_out;
  };
  struct row {
    const char* name;
    std::vector<output_spec> outputs;
    EFI_STATUS status;
    uint16_t width;  // of the chosen output
  };
  // The first tagged output with a usable current mode wins; failing that, the first usable one
  // without regard to tags. In the row that expects 1280, the 800 wide output is only remembered
  // as the fall-back, the tagged BltOnly one is skipped, and the scan goes on to the third. Within
  // a row the widths differ, so the width alone tells which output was chosen.
  const row rows[] = {
      {"one untagged output", {{bgr_mode(800, 600), false}}, EFI_SUCCESS, 800},
      {"only the second tagged",
       {{bgr_mode(800, 600), false}, {rgb_mode(1024, 768), true}},
       EFI_SUCCESS,
       1024},
      {"both tagged: the first",
       {{bgr_mode(800, 600), true}, {rgb_mode(1024, 768), true}},
       EFI_SUCCESS,
       800},
      {"no tag: the first usable",
       {{blt_only_mode(640, 480), false},
        {bgr_mode(800, 600), false},
        {rgb_mode(1024, 768), false}},
       EFI_SUCCESS,
       800},
      {"a tagged BltOnly output is passed over",
       {{blt_only_mode(640, 480), true}, {bgr_mode(800, 600), false}},
       EFI_SUCCESS,
       800},
      {"a tagged output after the fall-back wins",
       {{bgr_mode(800, 600), false}, {blt_only_mode(640, 480), true}, {rgb_mode(1280, 1024), true}},
       EFI_SUCCESS,
       1280},
      {"a format beyond BltOnly is not usable",
       {{with_format(rgb_mode(320, 200), PixelFormatMax), true},
        {bit_mask_mode(640, 480, {0xf800, 0x07e0, 0x001f, 0}), false}},
       EFI_SUCCESS,
       640},
      {"every output BltOnly",
       {{blt_only_mode(640, 480), true}, {blt_only_mode(800, 600), false}},
       EFI_NOT_FOUND,
       0},
      // The current mode's information is read only when it is complete.
      {"current information too short",
       {{with_info_size(rgb_mode(1024, 768), sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) - 4),
         true},
        {bgr_mode(800, 600), false}},
       EFI_SUCCESS,
       800},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    reset_stub_globals();
    fake_firmware::firmware fw;
    // Held by pointer so that an output keeps its address when the vector grows after install.
    // Declared after the firmware, the outputs are also destroyed before it.
    std::vector<std::unique_ptr<graphics_output>> outputs;
    for (const output_spec& spec : r.outputs) {
      outputs.push_back(std::make_unique<graphics_output>(std::vector<fake_mode>{spec.current}, 0));
      outputs.back()->install(fw, spec.console_out);
    }
    screen_record* record = screen_record_create();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(setup_after_probe(record), r.status);
    if (r.status == EFI_SUCCESS) {
      EXPECT_EQ(record->width, r.width);
      EXPECT_EQ(record->capabilities & SCREEN_CAPABILITY_FILLED, SCREEN_CAPABILITY_FILLED);
    } else {
      // When no output is usable the record must not claim to be filled, or a reader would take
      // its zeros for a screen.
      EXPECT_EQ(record->capabilities, 0u);
    }
    screen_record_release(record);
    EXPECT_TRUE(fw.live_pool().empty());
    EXPECT_EQ(fw.count_calls("SetMode"), 0);
    EXPECT_TRUE(fw.console_pieces().empty());
  }
  reset_stub_globals();
}

TEST_F(graphics_output_step, the_handle_array_lives_for_one_call) {
  graphics_output output({bgr_mode(800, 600)}, 0);
  output.install(firmware, true);
  ASSERT_EQ(set_up(), EFI_SUCCESS);
  auto allocations = firmware.calls_of("AllocatePool");
  // The order is fixed: the record exists before the step starts, so index 1 is the step's own
  // allocation, sized for the single installed handle.
  ASSERT_EQ(allocations.size(), 2u);  // the record, then the handle array
  EXPECT_EQ(allocations[1].arguments[0], EfiLoaderData);
  EXPECT_EQ(allocations[1].arguments[1], sizeof(EFI_HANDLE));
  // Only the installed record is left.
  EXPECT_EQ(firmware.live_pool().size(), 1u);
  // Together with the size of 1 above, this shows that the surviving block is the record and that
  // the handle array is gone.
  EXPECT_EQ(firmware.live_pool().count(record), 1u);
  EXPECT_EQ(installed_screen_record(firmware), record);
}

TEST_F(graphics_output_step, firmware_failures_return_their_status) {
  graphics_output output({bgr_mode(800, 600)}, 0);
  output.install(firmware, true);

  // The handle array refused.
  record = screen_record_create();
  // Set only after the record exists, so that the refusal meets the handle array. The probe before
  // it passes a null buffer and is expected to answer as usual.
  firmware.refuse_allocation(1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(setup_after_probe(record), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(firmware.count_calls("HandleProtocol"), 0);
  screen_record_release(record);

  // LocateHandle fails on the real call: the array is freed.
  record = screen_record_create();
  // The size is given by hand because setup_after_probe would spend the scripted failure on its
  // own probe, and the step's real call would never see it.
  UINTN size = sizeof(EFI_HANDLE);
  firmware.script_status("LocateHandle", EFI_DEVICE_ERROR);
  EXPECT_EQ(setup_graphics_output(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size),
            EFI_DEVICE_ERROR);
  screen_record_release(record);

  // HandleProtocol refuses every handle: no output.
  record = screen_record_create();
  firmware.script_status("HandleProtocol", EFI_UNSUPPORTED);
  EXPECT_EQ(setup_after_probe(record), EFI_NOT_FOUND);
  screen_record_release(record);

  EXPECT_TRUE(firmware.live_pool().empty());
  EXPECT_EQ(firmware.bad_frees(), 0);
  EXPECT_TRUE(firmware.console_pieces().empty());
}

TEST_F(graphics_output_step, a_handle_list_that_grew_since_the_probe_ends_the_step) {
  graphics_output first({bgr_mode(800, 600)}, 0);
  first.install(firmware, false);
  UINTN size = 0;
  // The size is taken between the two installs, so it has room for one handle while the step's
  // call needs two. The step passes the firmware's EFI_BUFFER_TOO_SMALL on and does not probe
  // again, and the array that was too small must still be freed.
  firmware.boot_services()->LocateHandle(ByProtocol,
                                         const_cast<EFI_GUID*>(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID),
                                         nullptr, &size, nullptr);
  graphics_output second({rgb_mode(1024, 768)}, 0);
  second.install(firmware, true);
  record = screen_record_create();
  EXPECT_EQ(setup_graphics_output(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size),
            EFI_BUFFER_TOO_SMALL);
  screen_record_release(record);
  EXPECT_TRUE(firmware.live_pool().empty());
}

namespace {
// A global, because the replacement has to be a plain function with the firmware's signature and
// has no other way to learn the handle.
EFI_HANDLE only_graphics_handle;

// Writes one handle but claims that it wrote 64.
EFI_STATUS EFIAPI locate_handle_overstating_its_size(EFI_LOCATE_SEARCH_TYPE, EFI_GUID*, VOID*,
                                                     UINTN* size, EFI_HANDLE* buffer) {
  // Answers the probe truthfully, so the step allocates room for exactly one handle before the
  // false size arrives.
  if (*size < sizeof(EFI_HANDLE)) {
    *size = sizeof(EFI_HANDLE);
    return EFI_BUFFER_TOO_SMALL;
  }
  buffer[0] = only_graphics_handle;
  *size = 64 * sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}
}  // namespace

// The number of handles to scan must be bounded by the size that was allocated, not just by the
// size that the firmware returns. With 8-byte handles the array holds 8 bytes while the answer
// claims 512.
TEST_F(graphics_output_step, a_size_beyond_the_handle_buffer_is_not_believed) {
  graphics_output output({bgr_mode(800, 600)}, 0);
  only_graphics_handle = output.install(firmware, false);  // untagged: the scan goes on
  firmware.boot_services()->LocateHandle = locate_handle_overstating_its_size;
  // The sanitizers catch a read of the 63 handles that are not there.
  ASSERT_EQ(set_up(), EFI_SUCCESS);
  EXPECT_EQ(record->width, 800);
  EXPECT_EQ(firmware.count_calls("HandleProtocol"), 2);  // the protocol, then the tag
}

TEST_F(graphics_output_step, set_mode_failure_describes_the_mode_that_stays) {
  graphics_output output({bgr_mode(800, 600), rgb_mode(1024, 768)}, 0);
  output.install(firmware, true);
  // SetMode is called and refused. The step reports the error and still succeeds, because the
  // output goes on showing mode 0, which is usable.
  output.set_mode_status = EFI_DEVICE_ERROR;
  video_request.kind = VIDEO_BY_MODE;
  video_request.mode = 1;
  ASSERT_EQ(set_up(), EFI_SUCCESS);
  EXPECT_EQ(set_mode_calls(firmware), std::vector<uint64_t>{1});
  EXPECT_EQ(firmware.console_utf8(), "EFI stub: ERROR: Failed to set requested mode\r\n");
  EXPECT_EQ(record->width, 800);
  // Blue in the lowest bits is the bgr layout of mode 0; the rgb mode that was asked for would
  // have red there.
  EXPECT_EQ(record->blue_position, 0);
  EXPECT_EQ(record->capabilities, SCREEN_CAPABILITY_FILLED);
}

TEST_F(graphics_output_step, the_record_describes_what_the_output_reports_after_set_mode) {
  graphics_output output({bgr_mode(800, 600), rgb_mode(1024, 768)}, 0);
  output.install(firmware, true);
  // Only mode 1 gets a base above 4 GiB: 0x4000000000 is 0x40 shifted left by 32, so the upper
  // half of the address is 0x40 and the 64-bit flag must be set. A record filled from what was
  // read before SetMode would miss both.
  output.modes[1].frame_buffer_base = 0x4000000000ull;
  video_request.kind = VIDEO_AUTO;
  ASSERT_EQ(set_up(), EFI_SUCCESS);
  EXPECT_EQ(set_mode_calls(firmware), std::vector<uint64_t>{1});
  EXPECT_EQ(record->width, 1024);
  EXPECT_EQ(record->red_position, 0);
  EXPECT_EQ(record->base_high, 0x40u);
  EXPECT_EQ(record->capabilities, SCREEN_CAPABILITY_FILLED | SCREEN_CAPABILITY_64BIT_BASE);
  EXPECT_TRUE(firmware.console_pieces().empty());
}

TEST(graphics_output_refresh, an_output_left_without_a_usable_mode_gets_no_record) {
  // SetMode succeeds, but the output then reports a mode without a frame
  // buffer, or information too short to read.
  const std::function<void(graphics_output&)> reports[] = {
      [](graphics_output& out) { out.report_current_info(blt_only_mode(1024, 768).info, 36); },
      [](graphics_output& out) { out.report_current_info(rgb_mode(1024, 768).info, 20); },
  };
  // Mode 1 is not the current one, so the request does reach SetMode and the hook runs after it.
  // The first report has the full 36 bytes but an unusable format; the second has a usable format
  // but only 20 bytes. Each must end in EFI_NOT_FOUND, even though the output was usable when it
  // was chosen.
  for (const auto& report : reports) {
    reset_stub_globals();
    fake_firmware::firmware fw;
    graphics_output output({bgr_mode(800, 600), rgb_mode(1024, 768)}, 0);
    output.install(fw, true);
    output.after_set_mode = report;
    video_request.kind = VIDEO_BY_MODE;
    video_request.mode = 1;
    screen_record* record = screen_record_create();
    EXPECT_EQ(setup_after_probe(record), EFI_NOT_FOUND);
    EXPECT_EQ(record->capabilities, 0u);
    screen_record_release(record);
    EXPECT_TRUE(fw.live_pool().empty());
  }
  reset_stub_globals();
}

TEST_F(graphics_output_step, as_the_preparation_sequence_runs_it) {
  graphics_output output({rgb_mode(1024, 768)}, 0);
  output.install(firmware, true);
  ASSERT_EQ(set_up(), EFI_SUCCESS);
  EXPECT_EQ(installed_screen_record(firmware), record);
  EXPECT_EQ(record->video_type, SCREEN_RECORD_VIDEO_TYPE);
  // A later failure of the boot releases it.
  screen_record_release(record);
  // Releasing must also withdraw the configuration table entry, or a later lookup would return
  // freed memory.
  EXPECT_EQ(installed_screen_record(firmware), nullptr);
  EXPECT_TRUE(firmware.live_pool().empty());
  EXPECT_EQ(firmware.bad_frees(), 0);
}
