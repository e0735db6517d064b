// The generic timer's physical count (CNTPCT) and its frequency (CNTFRQ), as
// both test programs read them: the loader's stamp before it enters the image,
// the kernel's boot times and its timed wait.
#pragma once

#include <stdint.h>

#include "tests/kernel/later_architecture.h"

inline uint64_t physical_count() {
  uint32_t low, high;
  asm volatile(ARMV7_ASM("mrrc p15, 0, %0, %1, c14") : "=r"(low), "=r"(high));
  return (uint64_t{high} << 32) | low;
}

inline uint32_t counter_frequency() {
  uint32_t frequency;
  asm volatile("mrc p15, 0, %0, c14, c0, 0" : "=r"(frequency));
  return frequency;
}
