// The screen record that the EFI stub installs for the graphics output:
//   screen=none             no screen record among the configuration tables
//   screen=WIDTHxHEIGHT     a filled record of that mode, 32 bits per pixel,
//                           its frame buffer below 4 GiB in memory the final
//                           map keeps from the kernel's use, the record itself
//                           in ACPI reclaim memory
//   screen_pixels=bgr|rgb   the colour fields of that 8-bit-per-colour order
//   screen_paint=UART       paints the frame buffer through the record (four
//                           quadrants: red, green, blue, white), says
//                           "test-kernel: screen painted" and waits up to 5 s
//                           for a byte on the PL011 at UART, so that the
//                           runner can take a screendump meanwhile
#include "tests/kernel/checks.h"
#include "tests/kernel/console.h"
#include "tests/kernel/counter.h"
#include "tests/kernel/uefi.h"

namespace {

constexpr uefi_guid screen_record_guid = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

// The record, 64 bytes, by offset.
constexpr uint32_t VIDEO_TYPE = 0x0f;
constexpr uint32_t WIDTH = 0x12;
constexpr uint32_t HEIGHT = 0x14;
constexpr uint32_t DEPTH = 0x16;
constexpr uint32_t BASE_LOW = 0x18;
constexpr uint32_t BUFFER_SIZE = 0x1c;
constexpr uint32_t LINE_LENGTH = 0x24;
constexpr uint32_t COLOUR_FIELDS = 0x26;  // red, green, blue, reserved: size, then position
constexpr uint32_t PAGES = 0x32;
constexpr uint32_t CAPABILITIES = 0x36;
constexpr uint32_t BASE_HIGH = 0x3a;
// The bytes that no field names, as [start, end) runs.
constexpr uint8_t unnamed_runs[][2] = {
    {0x00, 0x0f}, {0x10, 0x12}, {0x20, 0x24}, {0x2e, 0x32}, {0x34, 0x36}, {0x3e, 0x40}};

constexpr uint32_t CAPABILITY_FILLED = 1;
constexpr uint32_t RECORD_SIZE = 64;

// Memory the kernel may take for itself once boot services are gone.
constexpr uint32_t KERNEL_USABLE_TYPES =
    uefi_type_bit(UEFI_LOADER_CODE) | uefi_type_bit(UEFI_LOADER_DATA) |
    uefi_type_bit(UEFI_BOOT_SERVICES_CODE) | uefi_type_bit(UEFI_BOOT_SERVICES_DATA) |
    uefi_type_bit(UEFI_CONVENTIONAL_MEMORY);

constexpr uint32_t PL011_FLAGS = 0x18;
constexpr uint32_t PL011_RECEIVE_EMPTY = 1u << 4;
constexpr uint32_t PAINT_WAIT_SECONDS = 5;

bool parse_resolution(option_value value, uint32_t* width, uint32_t* height) {
  option_value head, tail;
  return split_option(value, 'x', &head, &tail) && parse_number(head, width) &&
         parse_number(tail, height);
}

void check_unnamed_bytes_zero(uint32_t record) {
  uint32_t nonzero = 0;
  for (const auto& run : unnamed_runs) {
    for (uint32_t offset = run[0]; offset < run[1]; ++offset) {
      nonzero += read_byte(record + offset) != 0;
    }
  }
  check_value("screen record: bytes that no field names are zero (non-zero ones)", nonzero, 0);
}

// Sizes and positions of red, green, blue and reserved, as the order names them.
void check_colour_fields(uint32_t record) {
  option_value order;
  if (!find_option(expectations(), "screen_pixels", &order)) {
    return;
  }
  // Positions of red and blue; green is at 8 and reserved at 24 in both orders.
  uint32_t red = option_equals(order, "rgb") ? 0 : 16;
  uint32_t blue = 16 - red;
  const uint32_t expected[8] = {8, red, 8, 8, 8, blue, 8, 24};
  uint32_t wrong = 0;
  for (uint32_t index = 0; index < 8; ++index) {
    wrong += read_byte(record + COLOUR_FIELDS + index) != expected[index];
  }
  check_value("screen record: colour sizes and positions of the pixel order (wrong ones)", wrong,
              0);
}

// Every byte of the frame buffer lies in memory that the final map describes
// and that the kernel would not take for its own use.
void check_frame_buffer_kept(const uefi_memory_map& map, uint32_t base, uint32_t size) {
  check(base != 0 && uint64_t(base) + size <= 0x100000000ull,
        "screen record: frame buffer non-zero, below 4 GiB");
  for (uint32_t index = 0; index < uefi_descriptor_count(map); ++index) {
    uefi_descriptor descriptor = uefi_descriptor_at(map, index);
    uint64_t end = descriptor.physical_start + descriptor.pages * UEFI_PAGE_SIZE;
    if (descriptor.physical_start <= base && base < end) {
      print_field("  frame-buffer-type", descriptor.type);
      print("\n");
    }
  }
  uint32_t kept_types = ~KERNEL_USABLE_TYPES;
  check(uefi_memory_covered(map, base, uint64_t(base) + size, kept_types),
        "screen record: frame buffer in memory the kernel does not take over");
}

// A colour by the record's fields: each named field full, the others 0.
uint32_t pixel_of(uint32_t record, bool red, bool green, bool blue) {
  uint32_t pixel = 0;
  const bool wanted[3] = {red, green, blue};
  for (uint32_t index = 0; index < 3; ++index) {
    uint32_t size = read_byte(record + COLOUR_FIELDS + 2 * index);
    uint32_t position = read_byte(record + COLOUR_FIELDS + 2 * index + 1);
    if (wanted[index] && size != 0 && size + position <= 32) {
      pixel |= (size == 32 ? ~0u : (1u << size) - 1) << position;
    }
  }
  return pixel;
}

void paint_quadrants(uint32_t record, uint32_t base, uint32_t width, uint32_t height,
                     uint32_t line_length) {
  const uint32_t colours[4] = {pixel_of(record, true, false, false),
                               pixel_of(record, false, true, false),
                               pixel_of(record, false, false, true),
                               pixel_of(record, true, true, true)};
  for (uint32_t y = 0; y < height; ++y) {
    volatile uint32_t* line = reinterpret_cast<volatile uint32_t*>(base + y * line_length);
    for (uint32_t x = 0; x < width; ++x) {
      line[x] = colours[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
    }
  }
}

// Waits until the runner answers with a byte on the UART, or the time is up.
void await_uart_byte(uint32_t uart) {
  volatile uint32_t* data = reinterpret_cast<volatile uint32_t*>(uart);
  volatile uint32_t* flags = reinterpret_cast<volatile uint32_t*>(uart + PL011_FLAGS);
  // What the firmware's console left unread is not the answer.
  while ((*flags & PL011_RECEIVE_EMPTY) == 0) {
    (void)*data;
  }
  print("test-kernel: screen painted\n");
  uint64_t deadline = physical_count() + uint64_t{counter_frequency()} * PAINT_WAIT_SECONDS;
  while ((*flags & PL011_RECEIVE_EMPTY) != 0 && physical_count() < deadline) {
  }
  bool answered = (*flags & PL011_RECEIVE_EMPTY) == 0;
  check(answered, "screen painted: the runner answered on the UART");
}

void check_screen_record(const uefi_memory_map& map, uint32_t record, uint32_t width,
                         uint32_t height) {
  uint32_t seen_width = read_le16(record + WIDTH), seen_height = read_le16(record + HEIGHT);
  uint32_t line_length = read_le16(record + LINE_LENGTH);
  uint32_t base = read_le32(record + BASE_LOW), size = read_le32(record + BUFFER_SIZE);
  print_field("  screen-record", record);
  print_field("width", seen_width);
  print_field("height", seen_height);
  print_field("line-length", line_length);
  print_field("base", base);
  print_field("size", size);
  print("\n");
  check(uefi_memory_covered(map, record, record + RECORD_SIZE, uefi_type_bit(UEFI_ACPI_RECLAIM_MEMORY)),
        "screen record: in ACPI reclaim memory");
  check_value("screen record: video type", read_byte(record + VIDEO_TYPE), 0x70);
  check_value("screen record: width", seen_width, width);
  check_value("screen record: height", seen_height, height);
  check_value("screen record: depth", read_le16(record + DEPTH), 32);
  check(line_length >= width * 4, "screen record: line length holds a line of 4-byte pixels");
  check_value("screen record: buffer size is line length x height", size, line_length * height);
  check_value("screen record: pages", read_le16(record + PAGES), 1);
  check_value("screen record: capabilities (filled, 32-bit base)",
              read_le32(record + CAPABILITIES), CAPABILITY_FILLED);
  check_value("screen record: base high", read_le32(record + BASE_HIGH), 0);
  check_unnamed_bytes_zero(record);
  check_colour_fields(record);
  check_frame_buffer_kept(map, base, size);
  uint32_t uart;
  if (number_option("screen_paint", &uart) && seen_width == width && seen_height == height &&
      line_length >= width * 4 && base != 0) {
    paint_quadrants(record, base, width, height, line_length);
    await_uart_byte(uart);
  }
}

}  // namespace

void check_uefi_screen(uint32_t system_table, const uefi_memory_map& map) {
  option_value wanted;
  if (!find_option(expectations(), "screen", &wanted)) {
    return;
  }
  uint32_t record = uefi_configuration_table(system_table, map, screen_record_guid);
  if (option_equals(wanted, "none")) {
    check_value("no screen record installed", record, 0);
    return;
  }
  uint32_t width, height;
  if (!parse_resolution(wanted, &width, &height)) {
    check(false, "screen=WIDTHxHEIGHT readable");
    return;
  }
  check(record != 0, "screen record installed");
  if (record != 0) {
    check_screen_record(map, record, width, height);
  }
}
