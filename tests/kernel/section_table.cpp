#include "tests/kernel/section_table.h"

namespace {

constexpr uint32_t entry_count = 4096;
constexpr uint32_t table_size = 0x4000;
constexpr uint32_t outside_bits = 0xc12;  // section, bit 4, AP 0b11, uncached
constexpr uint32_t inside_base_bits = 0xc00;
constexpr uint32_t window_size = 0x10000000;

}  // namespace

// Entries inside the cacheable window carry base | 0xc00 | attributes, the
// others base | 0xc12; the two sections of the code that built the table are
// cacheable wherever they lie, so up to two consecutive outside entries may
// carry the inside value. A window that would pass 4 GiB wraps to nothing in
// 32-bit arithmetic or is clamped at 4 GiB: the entries from its start up are
// accepted either way.
section_table_result check_section_table(uint32_t kernel_address) {
  section_table_result result{};
  result.table = (kernel_address - table_size) & ~(table_size - 1);
  result.first_bad_index = entry_count;
  const volatile uint32_t* entries = reinterpret_cast<const volatile uint32_t*>(result.table);
  uint32_t window_start = result.table & ~0x3ffffu;
  uint32_t window_end = window_start + window_size;
  bool wraps = window_end < window_start;
  // The attributes come from the first cacheable entry, wherever it lies.
  uint32_t inside_attributes = 0;
  for (uint32_t index = 0; index < entry_count; ++index) {
    if (entries[index] != ((index << 20) | outside_bits)) {
      inside_attributes = entries[index] & 0xfff & ~inside_base_bits;
      break;
    }
  }
  result.attributes = inside_attributes;
  if (inside_attributes != 0x1e && inside_attributes != 0x0e) {
    result.first_bad_index = window_start >> 20;
    result.bad_entry = entries[window_start >> 20];
    return result;
  }
  uint32_t code_sections = 0;
  uint32_t last_code_section = 0;
  for (uint32_t index = 0; index < entry_count; ++index) {
    uint32_t base = index << 20;
    uint32_t entry = entries[index];
    bool inside = !wraps && base >= window_start && base < window_end;
    uint32_t inside_value = base | inside_base_bits | inside_attributes;
    bool good = inside ? entry == inside_value : entry == (base | outside_bits);
    if (!good && wraps && base >= window_start && entry == inside_value) {
      good = true;  // clamped at 4 GiB
    }
    if (!good && !inside && entry == inside_value &&
        (code_sections == 0 || (code_sections == 1 && last_code_section + 1 == index))) {
      ++code_sections;
      last_code_section = index;
      good = true;
    }
    if (!good) {
      result.first_bad_index = index;
      result.bad_entry = entry;
      return result;
    }
  }
  result.valid = true;
  return result;
}
