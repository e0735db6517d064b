/*
 * Checks how the stub's 64-byte screen record is allocated, installed as a configuration table,
 * filled from a graphics mode and released again. Filled records are compared as whole byte
 * images: record_from builds a second record from a row's expected values and bytes_of flattens
 * both, so a stray write outside the expected fields fails too. The bit mask calculations also
 * have tables of their own. Each test gets its own fake firmware, which supplies the allocations
 * and scripted failures and records the calls that the tests count.
 */
#include <gtest/gtest.h>
#include <string.h>

#include "graphics/graphics_test_support.h"

namespace {

class screen_record_test : public efi_test {};

// Size comes before position, so {8, 16} means eight bits starting at bit 16. The rows of
// mask_to_field_table use the opposite order.
struct colour {
  uint8_t size;
  uint8_t position;
};

// Rows fill this by position, so the order of the members is part of every table row below.
struct expected_record {
  uint16_t width, height, depth, line_length;
  uint32_t buffer_size;
  colour red, green, blue, reserved;
  uint32_t capabilities, base_low, base_high;
};

// Starts from a zeroed record, so bytes without an expected value must be zero in the filled
// record as well. The video type 0x70 and the single page are set here because they are the same
// for every mode.
screen_record record_from(const expected_record& e) {
  screen_record r{};
  r.video_type = 0x70;
  r.width = e.width;
  r.height = e.height;
  r.depth = e.depth;
  r.base_low = e.base_low;
  r.buffer_size = e.buffer_size;
  r.line_length = e.line_length;
  r.red_size = e.red.size;
  r.red_position = e.red.position;
  r.green_size = e.green.size;
  r.green_position = e.green.position;
  r.blue_size = e.blue.size;
  r.blue_position = e.blue.position;
  r.reserved_size = e.reserved.size;
  r.reserved_position = e.reserved.position;
  r.pages = 1;
  r.capabilities = e.capabilities;
  r.base_high = e.base_high;
  return r;
}

// Flattens the whole object rather than chosen fields, which lets a comparison also cover bytes
// that no expected value describes.
std::vector<uint8_t> bytes_of(const screen_record& record) {
  const uint8_t* start = reinterpret_cast<const uint8_t*>(&record);
  return std::vector<uint8_t>(start, start + sizeof(record));
}

// Works on its own copy of the mode. It makes the scan line differ from the width: 832 pixels at 4
// bytes give a line of 3328 bytes for an 800 pixel wide mode.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION with_scan_line(fake_mode mode, uint32_t pixels_per_line) {
  mode.info.PixelsPerScanLine = pixels_per_line;
  return mode.info;
}

// Red takes bits 11 to 15, green bits 5 to 10 and blue bits 0 to 4; there are no reserved bits.
constexpr EFI_PIXEL_BITMASK masks_565 = {0xf800, 0x07e0, 0x001f, 0};

}  // namespace

TEST_F(screen_record_test, created_zeroed_and_installed) {
  screen_record* record = screen_record_create();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(installed_screen_record(firmware), record);
  // The expected vector has 64 elements, so this fixes the size of the record as well as its
  // zeroed contents.
  EXPECT_EQ(bytes_of(*record), std::vector<uint8_t>(64, 0));
  auto allocation = firmware.calls_of("AllocatePool").at(0);
  EXPECT_EQ(allocation.arguments[0], EfiACPIReclaimMemory);
  EXPECT_EQ(allocation.arguments[1], 64u);

  // Release has to undo both steps of creation: take the table out of the system table and give
  // the pool block back.
  screen_record_release(record);
  EXPECT_EQ(installed_screen_record(firmware), nullptr);
  EXPECT_TRUE(firmware.live_pool().empty());
  EXPECT_EQ(firmware.bad_frees(), 0);
}

// Creation can fail at two points. If the allocation is refused, installation must not be tried;
// if the installation is refused, the block already allocated must be freed. Both cases return
// null and print nothing.
TEST_F(screen_record_test, creation_failures_leave_nothing) {
  firmware.refuse_allocation(1);
  EXPECT_EQ(screen_record_create(), nullptr);
  EXPECT_EQ(firmware.count_calls("InstallConfigurationTable"), 0);

  firmware.script_status("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(screen_record_create(), nullptr);
  EXPECT_EQ(installed_screen_record(firmware), nullptr);
  EXPECT_TRUE(firmware.live_pool().empty());
  EXPECT_TRUE(firmware.console_pieces().empty());
}

// Null has to return before any firmware call, so not even the removal of the table is attempted.
TEST_F(screen_record_test, releasing_null_calls_nothing) {
  screen_record_release(nullptr);
  EXPECT_TRUE(firmware.calls().empty());
}

// The failed removal must not end the release early, or the record's pool block would stay
// allocated.
TEST_F(screen_record_test, release_frees_even_when_the_table_is_gone) {
  screen_record* record = screen_record_create();
  ASSERT_NE(record, nullptr);
  firmware.script_status("InstallConfigurationTable", EFI_NOT_FOUND);
  screen_record_release(record);
  EXPECT_TRUE(firmware.live_pool().empty());
}

TEST_F(screen_record_test, fill_by_pixel_format) {
  struct row {
    const char* name;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    EFI_PHYSICAL_ADDRESS base;
    expected_record expected;
  };
  // The line length is pixels per scan line times depth, divided by 8 and rounded down: 5 pixels
  // of 12 bits are 60 bits, so 7 bytes, and two lines make 14. For bit masks the depth is the sum
  // of the four field sizes, so the row with a gap gives 16 + 8 + 0 + 1 = 25. A base at or above 4
  // GiB is split into two halves and raises capabilities from 1 to 3. In the oversized row the
  // buffer size uses the cut values, 17856 * 1.
  const row rows[] = {
      {"rgb",
       rgb_mode(1024, 768).info,
       0x80000000,
       {1024, 768, 32, 4096, 4096 * 768, {8, 0}, {8, 8}, {8, 16}, {8, 24}, 1, 0x80000000, 0}},
      {"bgr with a padded scan line",
       with_scan_line(bgr_mode(800, 600), 832),
       0x10000000,
       {800, 600, 32, 3328, 3328 * 600, {8, 16}, {8, 8}, {8, 0}, {8, 24}, 1, 0x10000000, 0}},
      {"bit mask 5-6-5",
       bit_mask_mode(640, 480, masks_565).info,
       0x20000000,
       {640, 480, 16, 1280, 1280 * 480, {5, 11}, {6, 5}, {5, 0}, {0, 0}, 1, 0x20000000, 0}},
      {"bit mask all zero",
       bit_mask_mode(640, 480, {}).info,
       0x20000000,
       {640, 480, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, {0, 0}, 1, 0x20000000, 0}},
      {"bit mask 4-4-4, line bits not a whole byte",
       with_scan_line(bit_mask_mode(5, 2, {0xf00, 0x0f0, 0x00f, 0}), 5),
       0x1000,
       {5, 2, 12, 7, 14, {4, 8}, {4, 4}, {4, 0}, {0, 0}, 1, 0x1000, 0}},
      {"bit mask with a gap",
       bit_mask_mode(8, 8, {0xf00f, 0xff0000, 0, 0x80000000}).info,
       0x1000,
       {8, 8, 25, 25, 200, {16, 0}, {8, 16}, {0, 0}, {1, 31}, 1, 0x1000, 0}},
      {"frame buffer above 4 GiB",
       rgb_mode(800, 600).info,
       0x120000000ull,
       {800, 600, 32, 3200, 3200 * 600, {8, 0}, {8, 8}, {8, 16}, {8, 24}, 3, 0x20000000, 1}},
      {"frame buffer at 4 GiB",
       bgr_mode(800, 600).info,
       0x100000000ull,
       {800, 600, 32, 3200, 3200 * 600, {8, 16}, {8, 8}, {8, 0}, {8, 24}, 3, 0, 1}},
      // Only the low 16 bits of the resolution and of the line length are kept.
      {"wider and taller than 65535",
       rgb_mode(70000, 65537).info,
       0x40000000,
       {4464, 1, 32, 17856, 17856, {8, 0}, {8, 8}, {8, 16}, {8, 24}, 1, 0x40000000, 0}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    screen_record record{};
    fill_screen_record(&record, r.info, r.base);
    EXPECT_EQ(bytes_of(record), bytes_of(record_from(r.expected)));
  }
}

// The table above builds its expected records with the same struct, so a field at a wrong offset
// would go unnoticed there. These bytes are written by hand in little-endian order and pin the
// layout itself.
TEST_F(screen_record_test, byte_image_for_the_kernel) {
  screen_record record{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = bgr_mode(1024, 768).info;
  fill_screen_record(&record, info, 0x1234567890ull);
  // The base 0x1234567890 splits into 0x34567890 and 0x12. Capabilities begin at offset 0x36 and
  // base_high at 0x3a, neither a multiple of four, so padding inserted by the compiler would shift
  // them and fail here.
  const std::vector<uint8_t> expected = {
      0,    0,    0,    0,    0,    0,    0,    0,
      0,    0,    0,    0,    0,    0,    0,    0x70,  // video_type at 0x0f
      0,    0,    0x00, 0x04, 0x00, 0x03, 0x20, 0x00,  // width, height, depth
      0x90, 0x78, 0x56, 0x34,                          // base_low
      0x00, 0x00, 0x30, 0x00,                          // buffer_size 4096 * 768
      0,    0,    0,    0,                             //
      0x00, 0x10,                                      // line_length 4096
      8,    16,   8,    8,    8,    0,    8,    24,    // colour fields
      0,    0,    0,    0,                             //
      0x01, 0x00,                                      // pages
      0,    0,                                         //
      0x03, 0x00, 0x00, 0x00,                          // capabilities, unaligned
      0x12, 0x00, 0x00, 0x00,                          // base_high, unaligned
      0,    0};
  EXPECT_EQ(bytes_of(record), expected);
}

TEST_F(screen_record_test, mask_to_field_table) {
  struct row {
    uint32_t mask;
    uint8_t position, size;
  };
  // The position is the lowest set bit and the size runs up to the highest one, holes included:
  // 0x0f0f starts at bit 0 and ends at bit 11, giving 12. An empty mask gives 0 for both.
  const row rows[] = {
      {0, 0, 0},       {1, 0, 1},      {0x80000000, 31, 1}, {0xffffffff, 0, 32},
      {0xf800, 11, 5}, {0x07e0, 5, 6}, {0x0f0f, 0, 12},     {0x00ff0000, 16, 8},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.mask);
    // Neither start value occurs in the table, so an output left unwritten, for example for the
    // zero mask, is noticed.
    uint8_t position = 0xaa, size = 0xaa;
    mask_to_field(r.mask, &position, &size);
    EXPECT_EQ(position, r.position);
    EXPECT_EQ(size, r.size);
  }
}

TEST_F(screen_record_test, mode_bits_per_pixel_table) {
  struct row {
    EFI_GRAPHICS_PIXEL_FORMAT format;
    EFI_PIXEL_BITMASK masks;
    uint8_t bits;
  };
  // The masks matter just for PixelBitMask; other formats give 32, even the unknown format 7 with
  // 5-6-5 masks. The span starts at the lowest set bit, not at bit 0, so 0x00f0 counts as 4. This
  // differs from the depth in fill_screen_record, which adds up the field sizes and leaves out
  // gaps between the masks.
  const row rows[] = {
      {PixelRedGreenBlueReserved8BitPerColor, {}, 32},
      {PixelBlueGreenRedReserved8BitPerColor, {}, 32},
      {PixelBltOnly, {}, 32},
      {static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(7), masks_565, 32},
      {PixelBitMask, masks_565, 16},
      {PixelBitMask, {0xff0000, 0xff00, 0xff, 0}, 24},
      {PixelBitMask, {0xff0000, 0xff00, 0xff, 0xff000000}, 32},
      {PixelBitMask, {}, 0},
      // The span of the masks' OR: a gap between them is counted.
      {PixelBitMask, {0xff0000, 0, 0xff, 0}, 24},
      {PixelBitMask, {0, 0, 0, 0x00f0}, 4},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.format << " " << std::hex << r.masks.RedMask);
    EXPECT_EQ(mode_bits_per_pixel(r.format, r.masks), r.bits);
  }
}
