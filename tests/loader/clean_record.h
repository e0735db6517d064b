// What the test loader's clean recorder saw, in the order it happened: the
// lines that the boot image cleaned to the point of coherency (DCCIMVAC,
// trapped to HYP by HCR.TPC, merged into runs of consecutive lines), its
// instruction-cache invalidations (HCR.TPU), TLB invalidations (HCR.TTLB) and
// SCTLR writes (HCR.TVM), each with the address of the instruction; and its
// cleans by set and way (HCR.TSW), counted per cache level. The loader writes
// it at the address of its option loader.record_cleans; the test kernel reads
// it there (option clean_record).
#pragma once

#include <stdint.h>

enum clean_event_kind : uint32_t {
  CLEAN_LINES = 1,                   // start, end (excluded): a run of lines
  INVALIDATE_INSTRUCTION_CACHE = 2,  // ICIALLU
  INVALIDATE_TLB = 3,                // TLBIALL, or a TLB invalidate by address or ASID
  WRITE_SCTLR = 4,                   // start: the value written
};

struct clean_event {
  uint32_t kind;
  uint32_t start;
  uint32_t end;
  uint32_t address;  // of the (first) trapped instruction
};

// Clean and invalidate by set and way (DCCISW) at one cache level: how many,
// and the sum of their line indices (way x sets + set), by which a walk of
// every line once is told from one that misses or repeats lines.
struct set_way_cleans {
  uint32_t operations;
  uint32_t index_sum_low;
  uint32_t index_sum_high;
};

constexpr uint32_t CLEAN_RECORD_EVENTS = 96;
constexpr uint32_t CACHE_LEVELS = 7;

struct clean_record {
  uint32_t event_count;
  uint32_t events_without_room;
  uint32_t line_size;
  uint32_t other_operations;  // trapped operations of no kind above
  clean_event events[CLEAN_RECORD_EVENTS];
  set_way_cleans set_way[CACHE_LEVELS];  // by level, 0 = level 1
};
static_assert(sizeof(clean_event) == 16, "a fixed layout shared by loader and kernel");
static_assert(sizeof(clean_record) == 16 + 96 * 16 + 7 * 12, "a fixed layout shared by loader and kernel");
