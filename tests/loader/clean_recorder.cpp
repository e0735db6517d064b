// The clean recorder's bookkeeping (see clean_recorder.S): runs of cleaned
// lines in the record that the test kernel reads.
#include "tests/loader/clean_record.h"

extern "C" {
void install_clean_recorder();
void record_trapped_operation(uint32_t hsr, uint32_t value);
void start_clean_recorder(uint32_t record_address);
}

namespace {

constexpr uint32_t EC_CP15_MCR_MRC = 0x03;

clean_record* record;

// MCR p15, 0, Rt, c7, c14, 1: clean and invalidate data line by address to
// the point of coherency.
bool is_dccimvac(uint32_t hsr) {
  uint32_t iss = hsr & 0x1ffffff;
  return (hsr >> 26) == EC_CP15_MCR_MRC && ((iss >> 17) & 7) == 1 && ((iss >> 14) & 7) == 0 &&
         ((iss >> 10) & 0xf) == 7 && ((iss >> 1) & 0xf) == 14 && (iss & 1) == 0;
}

}  // namespace

void record_trapped_operation(uint32_t hsr, uint32_t value) {
  if (!is_dccimvac(hsr)) {
    ++record->other_operations;
    return;
  }
  uint32_t line = value & ~(record->line_size - 1);
  if (record->run_count > 0 && record->runs[record->run_count - 1].end == line) {
    record->runs[record->run_count - 1].end += record->line_size;
  } else if (record->run_count < sizeof(record->runs) / sizeof(record->runs[0])) {
    record->runs[record->run_count++] = {line, line + record->line_size};
  } else {
    ++record->lines_without_room;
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
