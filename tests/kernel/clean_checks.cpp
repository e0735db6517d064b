// What the boot image cleaned and invalidated, as the loader's clean recorder
// (loader.record_cleans) saw it, against the expectations:
//   cleaned=A:B[,C:D...]     every line of each range [A, B) cleaned to the
//                            point of coherency, in one run of lines
//   icache_after_copy=A:B    the moved copy at [A, B): the old image (outside
//                            the copy) invalidated the instruction cache after
//                            its last other recorded operation and before the
//                            first one from inside the copy
//   icache_after_clean=A     an instruction-cache invalidation after the run
//                            that cleaned A (the kernel: before it starts)
//   tlb_after_mmu_off=yes    a TLB invalidation after the last SCTLR write
//                            that turned the MMU off
//   set_way_cleaned=yes      every data or unified cache level below the point
//                            of coherency (CLIDR) cleaned by set and way, each
//                            line once
// With clean_record=ADDRESS, the record must be complete and hold no trapped
// operation of an unknown kind. B = 0 is the top of the address space.
#include "tests/kernel/clean_checks.h"

#include "tests/kernel/checks.h"
#include "tests/kernel/console.h"
#include "tests/kernel/entry_state.h"
#include "tests/kernel/later_architecture.h"
#include "tests/loader/clean_record.h"

namespace {

// The end of a range [start, end) as a 64-bit number: a range that reaches
// the top of the address space ends at 0, which stands for 4 GiB.
uint64_t range_end(uint32_t start, uint32_t end) {
  return end == 0 && start != 0 ? uint64_t{1} << 32 : end;
}

bool read_range(option_value text, uint32_t* start, uint32_t* end) {
  option_value start_text, end_text;
  return split_option(text, ':', &start_text, &end_text) && parse_number(start_text, start) &&
         parse_number(end_text, end);
}

bool inside(uint32_t address, uint32_t start, uint32_t end) {
  return address >= start && address < range_end(start, end);
}

// Index of the run that cleans the line of address, or -1.
int run_cleaning(const clean_record& record, uint32_t address) {
  for (uint32_t index = 0; index < record.event_count; ++index) {
    const clean_event& event = record.events[index];
    if (event.kind == CLEAN_LINES && inside(address, event.start, event.end)) return int(index);
  }
  return -1;
}

// Whether an event of kind follows the one at index (-1: none, so no).
bool event_after(const clean_record& record, int index, uint32_t kind) {
  for (uint32_t later = uint32_t(index + 1); index >= 0 && later < record.event_count; ++later) {
    if (record.events[later].kind == kind) return true;
  }
  return false;
}

void print_events(const clean_record& record) {
  for (uint32_t index = 0; index < record.event_count; ++index) {
    const clean_event& event = record.events[index];
    print_field("  event", event.kind);
    print_field("start", event.start);
    print_field("end", event.end);
    print_field("at", event.address);
    print("\n");
  }
}

bool check_cleaned(const clean_record& record, option_value wanted) {
  bool all_covered = true;
  option_value rest = wanted, range;
  for (bool more = true; more;) {
    more = split_option(rest, ',', &range, &rest);
    if (!more) range = rest;
    uint32_t start, end;
    if (!read_range(range, &start, &end)) {
      check(false, "cleaned range readable");
      return false;
    }
    bool covered = false;
    for (uint32_t index = 0; index < record.event_count && !covered; ++index) {
      const clean_event& event = record.events[index];
      covered = event.kind == CLEAN_LINES && event.start <= (start & ~(record.line_size - 1)) &&
                range_end(start, end) <= range_end(event.start, event.end);
    }
    print_field(covered ? "  ok   cleaned" : "  FAIL cleaned", start);
    print_field("to", end);
    print("\n");
    if (!covered) count_failure();
    all_covered = all_covered && covered;
  }
  return all_covered;
}

bool check_icache_after_copy(const clean_record& record, option_value wanted) {
  uint32_t start, end;
  if (!read_range(wanted, &start, &end)) {
    check(false, "copy range readable");
    return false;
  }
  uint32_t first_in_copy = 0;
  while (first_in_copy < record.event_count &&
         !inside(record.events[first_in_copy].address, start, end)) {
    ++first_in_copy;
  }
  bool good = first_in_copy > 0 && first_in_copy < record.event_count &&
              record.events[first_in_copy - 1].kind == INVALIDATE_INSTRUCTION_CACHE;
  check(good, "instruction cache invalidated between the move's copy and the jump into it");
  return good;
}

bool check_icache_after_clean(const clean_record& record, uint32_t address) {
  bool good = event_after(record, run_cleaning(record, address), INVALIDATE_INSTRUCTION_CACHE);
  check(good, "instruction cache invalidated after the kernel's clean");
  return good;
}

bool check_tlb_after_mmu_off(const clean_record& record) {
  int last_off = -1;
  for (uint32_t index = 0; index < record.event_count; ++index) {
    const clean_event& event = record.events[index];
    if (event.kind == WRITE_SCTLR && (event.start & SCTLR_M_BIT) == 0) last_off = int(index);
  }
  bool good = event_after(record, last_off, INVALIDATE_TLB);
  check(good, "TLB invalidated after the MMU was turned off");
  return good;
}

uint32_t read_clidr() {
  uint32_t clidr;
  asm volatile(ARMV7_ASM("mrc p15, 1, %0, c0, c0, 1") : "=r"(clidr));
  return clidr;
}

uint32_t read_ccsidr(uint32_t level) {
  uint32_t ccsidr;
  asm volatile(ARMV7_ASM("mcr p15, 2, %1, c0, c0, 0\n\tisb\n\tmrc p15, 1, %0, c0, c0, 0")
               : "=r"(ccsidr)
               : "r"(level << 1));
  return ccsidr;
}

bool check_set_way_cleaned(const clean_record& record) {
  uint32_t clidr = read_clidr();
  uint32_t coherency_level = clidr >> 24 & 7;
  bool good = coherency_level > 0;
  for (uint32_t level = 0; level < coherency_level; ++level) {
    uint32_t type = clidr >> (3 * level) & 7;
    if (type < 2) continue;  // none, or an instruction cache only
    uint32_t ccsidr = read_ccsidr(level);
    uint64_t lines = uint64_t((ccsidr >> 3 & 0x3ff) + 1) * ((ccsidr >> 13 & 0x7fff) + 1);
    const set_way_cleans& cleans = record.set_way[level];
    uint64_t sum = uint64_t{cleans.index_sum_high} << 32 | cleans.index_sum_low;
    bool whole = cleans.operations == lines && sum == lines * (lines - 1) / 2;
    print_field(whole ? "  ok   set/way level" : "  FAIL set/way level", level + 1);
    print_field("lines", uint32_t(lines));
    print_field("cleaned", cleans.operations);
    print("\n");
    if (!whole) count_failure();
    good = good && whole;
  }
  if (coherency_level == 0) check(false, "a cache level below the point of coherency");
  return good;
}

}  // namespace

void check_clean_record() {
  uint32_t address;
  if (!number_option("clean_record", &address)) {
    return;
  }
  const clean_record& record = *reinterpret_cast<const clean_record*>(address);
  check(record.events_without_room == 0 && record.other_operations == 0,
        "clean record complete, every trapped operation of a known kind");
  bool good = true;
  option_value wanted;
  if (find_option(expectations(), "cleaned", &wanted)) good = check_cleaned(record, wanted) && good;
  if (find_option(expectations(), "icache_after_copy", &wanted)) {
    good = check_icache_after_copy(record, wanted) && good;
  }
  uint32_t kernel;
  if (number_option("icache_after_clean", &kernel)) good = check_icache_after_clean(record, kernel) && good;
  if (text_option("tlb_after_mmu_off", "yes")) good = check_tlb_after_mmu_off(record) && good;
  if (text_option("set_way_cleaned", "yes")) good = check_set_way_cleaned(record) && good;
  if (!good) print_events(record);
}
