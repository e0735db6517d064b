/*
 * Builds a flat translation table at an address the caller picks, then switches on the MMU and
 * both caches for the current mode, SVC or HYP. Each path fills its table before any register
 * points at it. Virtual addresses equal physical ones, so code, stack and pointers stay valid
 * across the switch.
 */
#include "tests/loader/translation.h"

namespace {

constexpr uint32_t RAM_START = 0x40000000;
constexpr uint32_t RAM_END = 0x80000000;
constexpr uint32_t SECTION = 0x2;
constexpr uint32_t SECTION_READ_WRITE = 0xc00;  // AP = 0b11
constexpr uint32_t SECTION_CACHED = 0xc;        // C and B: write-back
constexpr uint32_t CONTROL_M = 1u << 0;
constexpr uint32_t CONTROL_C = 1u << 2;
constexpr uint32_t CONTROL_I = 1u << 12;

constexpr uint32_t BLOCK = 0x1;
constexpr uint32_t BLOCK_ACCESS_FLAG = 1u << 10;
constexpr uint32_t BLOCK_INNER_SHAREABLE = 3u << 8;
constexpr uint32_t BLOCK_ATTRIBUTE_NORMAL = 0u << 2;   // HMAIR0 attribute 0
constexpr uint32_t BLOCK_ATTRIBUTE_DEVICE = 1u << 2;   // HMAIR0 attribute 1
constexpr uint32_t HMAIR0_NORMAL_AND_DEVICE = 0x04ff;  // 0: write-back, 1: Device-nGnRE
// RES1 bit 31, T0SZ 0, inner shareable write-back write-allocate walks.
constexpr uint32_t HTCR_WALKS = 0x80003500;

void write_svc_sections(uint32_t table) {
  volatile uint32_t* entries = reinterpret_cast<volatile uint32_t*>(table);
  for (uint32_t index = 0; index < 4096; ++index) {
    // Each entry maps 1 MiB: index 0x400 gives base 0x40000000 and entry 0x40000c0e, while index
    // 0x90, outside RAM, gives 0x09000c02.
    uint32_t base = index << 20;
    bool ram = base >= RAM_START && base < RAM_END;
    entries[index] = base | SECTION_READ_WRITE | SECTION | (ram ? SECTION_CACHED : 0);
  }
}

// The table address goes into TTBR0 unchanged; its low bits are walk attributes, and zeros there
// make table walks non-cacheable. Stale TLB entries are dropped before SCTLR.M is set, and the OR
// keeps the other SCTLR bits.
void turn_on_svc_translation(uint32_t table, uint32_t control_bits) {
  uint32_t control;
  asm volatile(
      ".arch armv7-a\n"
      "mcr p15, 0, %1, c2, c0, 2\n"  // TTBCR: short descriptors, TTBR0 only
      "mcr p15, 0, %2, c2, c0, 0\n"  // TTBR0
      "mcr p15, 0, %3, c3, c0, 0\n"  // DACR: every domain manager
      "mcr p15, 0, %1, c8, c7, 0\n"  // TLBIALL
      "dsb\n"
      "isb\n"
      "mrc p15, 0, %0, c1, c0, 0\n"
      "orr %0, %0, %4\n"
      "mcr p15, 0, %0, c1, c0, 0\n"  // SCTLR
      "isb\n"
      : "=&r"(control)
      : "r"(0), "r"(table), "r"(0xffffffff), "r"(control_bits)
      : "memory");
}

}  // namespace

void enable_svc_translation(uint32_t table) {
  write_svc_sections(table);
  turn_on_svc_translation(table, CONTROL_M | CONTROL_C | CONTROL_I);
}

void enable_hyp_translation(uint32_t table) {
  volatile uint32_t* entries = reinterpret_cast<volatile uint32_t*>(table);
  // With T0SZ 0 the walk starts at level 1, where four 8-byte entries cover 4 GiB. Entry 0 becomes
  // 0x705 (device), entry 1 0x40000701 (normal).
  for (uint32_t index = 0; index < 4; ++index) {
    uint32_t base = index << 30;
    bool ram = base >= RAM_START;
    entries[2 * index] = base | BLOCK_ACCESS_FLAG | BLOCK_INNER_SHAREABLE | BLOCK |
                         (ram ? BLOCK_ATTRIBUTE_NORMAL : BLOCK_ATTRIBUTE_DEVICE);
    // The zero upper word keeps the output address below 4 GiB and leaves execute-never clear, so
    // the loader can go on running from the block.
    entries[2 * index + 1] = 0;
  }
  uint32_t control;
  asm volatile(
      ".arch armv7-a\n"
      ".arch_extension virt\n"
      "mcr p15, 4, %1, c10, c2, 0\n"  // HMAIR0
      "mcr p15, 4, %2, c2, c0, 2\n"   // HTCR
      "mcrr p15, 4, %3, %4, c2\n"     // HTTBR
      "mcr p15, 4, %4, c8, c7, 0\n"   // TLBIALLH
      "dsb\n"
      "isb\n"
      "mrc p15, 4, %0, c1, c0, 0\n"
      "orr %0, %0, %5\n"
      "mcr p15, 4, %0, c1, c0, 0\n"  // HSCTLR
      "isb\n"
      : "=&r"(control)
      : "r"(HMAIR0_NORMAL_AND_DEVICE), "r"(HTCR_WALKS), "r"(table), "r"(0),
        "r"(CONTROL_M | CONTROL_C | CONTROL_I)
      : "memory");
}
