// The clean recorder's bookkeeping (see clean_recorder.S): each trapped
// operation is recorded and, where it has an effect that the image relies on
// (a register write, a TLB or instruction-cache invalidation), performed here
// in HYP mode on the image's behalf.
#include "tests/loader/clean_record.h"

extern "C" {
void install_clean_recorder();
void record_trapped_operation(uint32_t hsr, uint32_t value, uint32_t address);
void start_clean_recorder(uint32_t record_address);
// clean_recorder.S: the operations performed for the image.
void perform_sctlr_write(uint32_t value);
void perform_ttbr0_write(uint32_t value);
void perform_ttbcr_write(uint32_t value);
void perform_dacr_write(uint32_t value);
void perform_tlb_invalidate();
void perform_instruction_cache_invalidate();
uint32_t read_cache_size_id(uint32_t level);
}

namespace {

constexpr uint32_t EC_CP15_MCR_MRC = 0x03;

clean_record* record;

// The CP15 register or operation of a trapped MCR: CRn, opc1, CRm, opc2.
constexpr uint32_t operation(uint32_t crn, uint32_t opc1, uint32_t crm, uint32_t opc2) {
  return crn << 12 | opc1 << 8 | crm << 4 | opc2;
}
constexpr uint32_t DCCIMVAC = operation(7, 0, 14, 1);
constexpr uint32_t DCCISW = operation(7, 0, 14, 2);
constexpr uint32_t ICIALLU = operation(7, 0, 5, 0);
constexpr uint32_t SCTLR = operation(1, 0, 0, 0);
constexpr uint32_t TTBR0 = operation(2, 0, 0, 0);
constexpr uint32_t TTBCR = operation(2, 0, 0, 2);
constexpr uint32_t DACR = operation(3, 0, 0, 0);

void add_event(uint32_t kind, uint32_t start, uint32_t end, uint32_t address) {
  if (record->event_count < CLEAN_RECORD_EVENTS) {
    record->events[record->event_count++] = {kind, start, end, address};
  } else {
    ++record->events_without_room;
  }
}

void record_line(uint32_t value, uint32_t address) {
  uint32_t line = value & ~(record->line_size - 1);
  if (record->event_count > 0) {
    clean_event& last = record->events[record->event_count - 1];
    if (last.kind == CLEAN_LINES && last.end == line) {
      last.end += record->line_size;
      return;
    }
  }
  add_event(CLEAN_LINES, line, line + record->line_size, address);
}

// Bits needed for count values: 0 for a count of 1.
uint32_t bits_for(uint32_t count) {
  uint32_t bits = 0;
  while ((1u << bits) < count) ++bits;
  return bits;
}

// DCCISW's operand: level in bits 3:1, way in the top bits, set above the
// line's offset bits, as CCSIDR of that level lays them out.
void record_set_way(uint32_t value) {
  uint32_t level = value >> 1 & 7;
  if (level >= CACHE_LEVELS) {
    ++record->other_operations;
    return;
  }
  uint32_t ccsidr = read_cache_size_id(level);
  uint32_t line_shift = (ccsidr & 7) + 4;
  uint32_t ways = (ccsidr >> 3 & 0x3ff) + 1;
  uint32_t sets = (ccsidr >> 13 & 0x7fff) + 1;
  uint32_t way_bits = bits_for(ways);
  uint32_t way = way_bits == 0 ? 0 : value >> (32 - way_bits);
  uint32_t set = value >> line_shift & ((1u << bits_for(sets)) - 1);
  set_way_cleans& cleans = record->set_way[level];
  uint32_t low = cleans.index_sum_low + way * sets + set;
  cleans.index_sum_high += low < cleans.index_sum_low;
  cleans.index_sum_low = low;
  ++cleans.operations;
}

}  // namespace

void record_trapped_operation(uint32_t hsr, uint32_t value, uint32_t address) {
  uint32_t iss = hsr & 0x1ffffff;
  bool write = (iss & 1) == 0;
  uint32_t trapped = operation(iss >> 10 & 0xf, iss >> 14 & 7, iss >> 1 & 0xf, iss >> 17 & 7);
  if ((hsr >> 26) != EC_CP15_MCR_MRC || !write) {
    ++record->other_operations;
  } else if (trapped == DCCIMVAC) {
    record_line(value, address);
  } else if (trapped == DCCISW) {
    record_set_way(value);
  } else if (trapped == ICIALLU) {
    perform_instruction_cache_invalidate();
    add_event(INVALIDATE_INSTRUCTION_CACHE, 0, 0, address);
  } else if ((trapped & 0xff00) == operation(8, 0, 0, 0)) {
    perform_tlb_invalidate();
    add_event(INVALIDATE_TLB, 0, 0, address);
  } else if (trapped == SCTLR) {
    perform_sctlr_write(value);
    add_event(WRITE_SCTLR, value, 0, address);
  } else if (trapped == TTBR0) {
    perform_ttbr0_write(value);
  } else if (trapped == TTBCR) {
    perform_ttbcr_write(value);
  } else if (trapped == DACR) {
    perform_dacr_write(value);
  } else {
    ++record->other_operations;
  }
}

// Called in HYP mode; returns in SVC mode with the recorder installed.
void start_clean_recorder(uint32_t record_address) {
  record = reinterpret_cast<clean_record*>(record_address);
  uint32_t ctr;
  asm volatile("mrc p15, 0, %0, c0, c0, 1" : "=r"(ctr));
  *record = clean_record{};
  record->line_size = 4u << ((ctr >> 16) & 0xf);
  install_clean_recorder();
}
