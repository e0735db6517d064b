// What the test loader's clean recorder saw: the lines that the boot image
// cleaned to the point of coherency (DCCIMVAC, trapped to HYP by HCR.TPC),
// merged into runs of consecutive lines in the order they were cleaned. The
// loader writes it at the address of its option loader.record_cleans; the
// test kernel reads it there (option clean_record).
#pragma once

#include <stdint.h>

struct clean_run {
  uint32_t start;
  uint32_t end;  // excluded
};

struct clean_record {
  uint32_t run_count;
  uint32_t lines_without_room;  // cleaned lines that found no free run
  uint32_t line_size;
  uint32_t other_operations;    // trapped operations other than DCCIMVAC
  clean_run runs[60];
};
static_assert(sizeof(clean_record) == 16 + 60 * 8, "a fixed layout shared by loader and kernel");
