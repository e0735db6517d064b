// What the test kernel was handed, as start.S records it on entry.
#pragma once

#include <stdint.h>

struct entry_state {
  uint32_t r0;
  uint32_t r1;
  uint32_t r2;
  uint32_t cpsr;
  uint32_t sctlr;
  uint32_t hsctlr;  // 0 unless entered in HYP mode
  uint32_t hvbar;   // 0 unless entered in HYP mode
  uint32_t run_address;  // where the kernel's first byte lies
};
static_assert(sizeof(entry_state) == 32, "start.S pushes eight words");

// Processor-state bits that the checks read.
constexpr uint32_t CPSR_MODE_MASK = 0x1f;
constexpr uint32_t CPSR_MODE_SVC = 0x13;
constexpr uint32_t CPSR_MODE_HYP = 0x1a;
constexpr uint32_t CPSR_MODE_SYS = 0x1f;
constexpr uint32_t CPSR_F_BIT = 1u << 6;
constexpr uint32_t CPSR_I_BIT = 1u << 7;
constexpr uint32_t CPSR_A_BIT = 1u << 8;
constexpr uint32_t CPSR_T_BIT = 1u << 5;
constexpr uint32_t SCTLR_M_BIT = 1u << 0;
constexpr uint32_t SCTLR_C_BIT = 1u << 2;
constexpr uint32_t SCTLR_TRE_BIT = 1u << 28;
constexpr uint32_t SCTLR_AFE_BIT = 1u << 29;

extern "C" [[noreturn]] void kernel_main(const entry_state* state);
