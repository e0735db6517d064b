// build_section_map, the boot core's own routine, run as 32-bit ARM code under
// qemu-user: the table is built at a fixed address below a chosen kernel
// address, with the routine copied to a chosen address, so that its
// running-code sections and the code range that it keeps executable can be
// told apart from the cacheable window.
// A plain program (no test framework) so that it links statically for ARM.

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" {
extern const unsigned char build_section_map[];
extern const unsigned char build_section_map_for_code[];
extern const unsigned char turn_on_mmu[];  // follows the two
extern const unsigned char raw_boot_start[];
extern const unsigned char code_end[];
// Runs the routine at `routine` with r4 = kernel address, r0 = attrs and
// r1/r2 = code[0]/code[1]; returns the table address that it reports.
uint32_t call_section_map_routine(uint32_t kernel_address, uint32_t attrs, const void* routine,
                                  const uint32_t code[2]);
}

namespace {

int failures = 0;

void expect(bool condition, const char* what, uint32_t detail) {
  if (!condition) {
    std::printf("FAILED: %s (%#x)\n", what, detail);
    ++failures;
  }
}

void* map_at(uint32_t address, uint32_t size, int protection) {
  void* memory = mmap(reinterpret_cast<void*>(address), size, protection,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

constexpr uint32_t no_code = 0;  // code_start == code_end: an empty range

struct section_map_case {
  const char* what;
  uint32_t kernel_address;
  uint32_t routine_address;  // where the routine is copied and run
  uint32_t attrs;
  uint32_t code_start;  // the range handed to build_section_map_for_code
  uint32_t code_end;
  uint32_t table;
  uint32_t window_start;  // first cacheable section; window_end excluded (0: 4 GiB)
  uint32_t window_end;
};

bool in_range(uint32_t base, uint32_t start, uint32_t end) {
  return base >= start && (end == 0 || base < end);
}

// Runs the routine at entry_offset from build_section_map and checks all 4096
// entries; executable = sections that must carry the inside value whatever
// the window (besides the running code's section and the next one).
void run(const section_map_case& c, uint32_t entry_offset, uint32_t first_code_section,
         uint32_t last_code_section) {
  std::printf("%s\n", c.what);
  const uint32_t table_page = c.table & ~0xffffu;
  if (map_at(table_page, 0x10000, PROT_READ | PROT_WRITE) == nullptr) {
    expect(false, "map the table", c.table);
    return;
  }
  const uint32_t code_page = c.routine_address & ~0xfffu;
  void* code = map_at(code_page, 0x2000, PROT_READ | PROT_WRITE | PROT_EXEC);
  if (code == nullptr) {
    expect(false, "map the code", c.routine_address);
    return;
  }
  const size_t length = size_t(turn_on_mmu - build_section_map);
  std::memcpy(reinterpret_cast<void*>(c.routine_address), build_section_map, length);
  __builtin___clear_cache(reinterpret_cast<char*>(c.routine_address),
                          reinterpret_cast<char*>(c.routine_address + length));
  // A word just past the table: the routine must never write there.
  auto past_table = reinterpret_cast<volatile uint32_t*>(c.table + 0x4000);
  const bool past_table_mapped = c.table + 0x4000 < table_page + 0x10000;
  if (past_table_mapped) *past_table = 0x5a5a5a5a;

  const uint32_t range[2] = {c.code_start, c.code_end};
  const uint32_t table = call_section_map_routine(
      c.kernel_address, c.attrs, reinterpret_cast<void*>(c.routine_address + entry_offset), range);
  expect(table == c.table, "table 16 KiB below the kernel address, 16 KiB aligned", table);
  const auto entries = reinterpret_cast<const uint32_t*>(table);
  const uint32_t running_section = c.routine_address >> 20;
  for (uint32_t i = 0; i < 4096; ++i) {
    const uint32_t base = i << 20;
    const bool in_window = in_range(base, c.window_start, c.window_end);
    const bool running_code = i == running_section || i == running_section + 1;
    const bool code = i >= first_code_section && i <= last_code_section;
    const uint32_t expected =
        (in_window || running_code || code) ? (base | 0xc00 | c.attrs) : (base | 0xc12);
    if (entries[i] != expected) {
      expect(false, "section descriptor", i);
      std::printf("  entry %#x is %#x, expected %#x\n", i, entries[i], expected);
      break;
    }
  }
  if (past_table_mapped) expect(*past_table == 0x5a5a5a5a, "nothing written past the table", *past_table);
  munmap(reinterpret_cast<void*>(table_page), 0x10000);
  munmap(code, 0x2000);
}

void run_for_code(const section_map_case& c) {
  const uint32_t entry_offset = uint32_t(build_section_map_for_code - build_section_map);
  const bool empty = c.code_end <= c.code_start;
  run(c, entry_offset, empty ? 1 : c.code_start >> 20, empty ? 0 : (c.code_end - 1) >> 20);
}

}  // namespace

int main() {
  const section_map_case cases[] = {
      {"kernel 0x80008000, code 0x80401000, ARMv4 attributes", 0x80008000, 0x80401000, 0x1e,
       0x80400000, 0x80402000, 0x80004000, 0x80000000, 0x90000000},
      {"the same with ARMv7 attributes", 0x80008000, 0x80401000, 0x0e, 0x80400000, 0x80402000,
       0x80004000, 0x80000000, 0x90000000},
      {"running code outside the window stays cacheable", 0x40008000, 0x80401000, 0x1e,
       no_code, no_code, 0x40004000, 0x40000000, 0x50000000},
      {"a table not on a 256 KiB boundary starts the window below it", 0x4002c000, 0x60401000,
       0x0e, no_code, no_code, 0x40028000, 0x40000000, 0x50000000},
      {"a window past 4 GiB ends there", 0xf8008000, 0x60401000, 0x1e, no_code, no_code,
       0xf8004000, 0xf8000000, 0},
      {"code from the section below the routine's, outside the window, is executable",
       0x40408000, 0x60001000, 0x0e, 0x5ffff000, 0x60004400, 0x40404000, 0x40400000, 0x50400000},
      {"code over three sections, ending on a boundary: the next section stays outside",
       0x40008000, 0x6fe40000, 0x0e, 0x6fd00010, 0x70000000, 0x40004000, 0x40000000, 0x50000000},
      {"code reaching into the window from below", 0x40008000, 0x3ff01000, 0x0e, 0x3fe00000,
       0x40100000, 0x40004000, 0x40000000, 0x50000000},
      {"code in the last section: nothing written past the table", 0xf0008000, 0xfff01000, 0x0e,
       0xfff00000, 0xfff02000, 0xf0004000, 0xf0000000, 0},
  };
  for (const auto& c : cases) run_for_code(c);

  // build_section_map itself: the range from raw_boot_start to code_end,
  // reached relative to the routine. The bounds lie below the routine
  // (section_map_call.S puts them first in the program); the routine is placed
  // so that the range ends at the 1 MiB boundary just below it, in a section
  // that only the range can make executable.
  const int32_t start_offset = int32_t(raw_boot_start - build_section_map);
  const int32_t end_offset = int32_t(code_end - build_section_map);
  expect(start_offset < end_offset && end_offset < 0, "code bounds below the routine", end_offset);
  const uint32_t routine = (0x60000000u - uint32_t(end_offset) + 7) & ~7u;
  const section_map_case own_range = {"build_section_map keeps its image's code executable",
                                      0x40408000, routine, 0x0e, 0, 0, 0x40404000, 0x40400000,
                                      0x50400000};
  run(own_range, 0, (routine + uint32_t(start_offset)) >> 20,
      (routine + uint32_t(end_offset) - 1) >> 20);

  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
