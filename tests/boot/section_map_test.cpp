// build_section_map, the boot core's own routine, run as 32-bit ARM code under
// qemu-user: the table is built at a fixed address below a chosen kernel
// address, with the routine copied to a chosen address, so that its
// running-code sections can be told apart from the cacheable window.
// A plain program (no test framework) so that it links statically for ARM.

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" {
extern const unsigned char build_section_map[];
extern const unsigned char turn_on_mmu[];  // follows build_section_map
// Runs the routine at code with r4 = kernel address and r0 = attrs; returns
// the table address that it reports.
uint32_t call_build_section_map(uint32_t kernel_address, uint32_t attrs, const void* code);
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

struct section_map_case {
  const char* what;
  uint32_t kernel_address;
  uint32_t code_address;
  uint32_t attrs;
  uint32_t table;
  uint32_t window_start;  // first cacheable section; window_end excluded
  uint32_t window_end;
};

void run(const section_map_case& c) {
  std::printf("%s\n", c.what);
  const uint32_t table_page = c.table & ~0xffffu;
  if (map_at(table_page, 0x10000, PROT_READ | PROT_WRITE) == nullptr) {
    expect(false, "map the table", c.table);
    return;
  }
  const uint32_t code_page = c.code_address & ~0xfffu;
  void* code = map_at(code_page, 0x2000, PROT_READ | PROT_WRITE | PROT_EXEC);
  if (code == nullptr) {
    expect(false, "map the code", c.code_address);
    return;
  }
  const size_t length = size_t(turn_on_mmu - build_section_map);
  std::memcpy(reinterpret_cast<void*>(c.code_address), build_section_map, length);
  __builtin___clear_cache(reinterpret_cast<char*>(c.code_address),
                          reinterpret_cast<char*>(c.code_address + length));

  const uint32_t table = call_build_section_map(c.kernel_address, c.attrs, reinterpret_cast<void*>(c.code_address));
  expect(table == c.table, "table 16 KiB below the kernel address, 16 KiB aligned", table);
  const auto entries = reinterpret_cast<const uint32_t*>(table);
  const uint32_t code_section = c.code_address >> 20;
  for (uint32_t i = 0; i < 4096; ++i) {
    const uint32_t base = i << 20;
    const bool in_window = base >= c.window_start && base < c.window_end;
    const bool running_code = i == code_section || i == code_section + 1;
    const uint32_t expected = (in_window || running_code) ? (base | 0xc00 | c.attrs) : (base | 0xc12);
    if (entries[i] != expected) {
      expect(false, "section descriptor", i);
      std::printf("  entry %#x is %#x, expected %#x\n", i, entries[i], expected);
      return;
    }
  }
  munmap(reinterpret_cast<void*>(table_page), 0x10000);
  munmap(code, 0x2000);
}

}  // namespace

int main() {
  const section_map_case cases[] = {
      {"kernel 0x80008000, code 0x80401000, ARMv4 attributes", 0x80008000, 0x80401000, 0x1e,
       0x80004000, 0x80000000, 0x90000000},
      {"the same with ARMv7 attributes", 0x80008000, 0x80401000, 0x0e, 0x80004000, 0x80000000,
       0x90000000},
      {"running code outside the window stays cacheable", 0x40008000, 0x80401000, 0x1e,
       0x40004000, 0x40000000, 0x50000000},
      {"a table not on a 256 KiB boundary starts the window below it", 0x4002c000, 0x60401000,
       0x0e, 0x40028000, 0x40000000, 0x50000000},
      {"a window past 4 GiB wraps: only the running code is cacheable", 0xf8008000, 0x60401000,
       0x1e, 0xf8004000, 0, 0},
  };
  for (const auto& c : cases) run(c);
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
