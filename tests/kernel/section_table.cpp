#include "tests/kernel/section_table.h"

namespace {

constexpr uint32_t entry_count = 4096;
constexpr uint32_t table_size = 0x4000;
constexpr uint32_t outside_bits = 0xc12;  // section, bit 4, AP 0b11, uncached
constexpr uint32_t inside_base_bits = 0xc00;
constexpr uint32_t window_size = 0x10000000;

}  // namespace

// Entries inside the cacheable window carry base | 0xc00 | attributes, the
// others base | 0xc12. A window that would pass 4 GiB ends there. The sections
// of the image's code carry the inside value wherever they lie: the ones the
// caller names, or else one run of consecutive sections outside the window.
section_table_result check_section_table(uint32_t kernel_address, code_sections code) {
  section_table_result result{};
  result.table = (kernel_address - table_size) & ~(table_size - 1);
  result.first_bad_index = entry_count;
  const volatile uint32_t* entries = reinterpret_cast<const volatile uint32_t*>(result.table);
  uint32_t window_start = result.table & ~0x3ffffu;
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
  bool run_started = false;
  bool run_ended = false;
  for (uint32_t index = 0; index < entry_count; ++index) {
    uint32_t base = index << 20;
    uint32_t entry = entries[index];
    bool in_window = base >= window_start && base - window_start < window_size;
    bool named_code = code.known && index >= code.first && index <= code.last;
    uint32_t inside_value = base | inside_base_bits | inside_attributes;
    bool good;
    if (in_window || named_code) {
      good = entry == inside_value;
    } else if (entry == inside_value && !code.known && !run_ended) {
      run_started = true;
      good = true;
    } else {
      run_ended = run_ended || run_started;
      good = entry == (base | outside_bits);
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
