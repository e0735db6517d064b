// The hypervisor stub's reset of the HYP trap and identification registers,
// which the test loader can leave dirty before a HYP entry
// (loader.dirty_hyp_registers): no traps of PL1 to HYP (HCR, HSTR), no
// coprocessor traps (HCPTR), HDCR down to its HPMN field, and PL1 reading the
// processor's own main ID and multiprocessor affinity (VPIDR, VMPIDR).
#include "tests/kernel/hyp_register_checks.h"

#include "tests/kernel/checks.h"
#include "tests/kernel/later_architecture.h"

namespace {

// HCPTR's trap bits: TCP10, TCP11 (the floating-point unit), TASE, TTA, TCPAC.
constexpr uint32_t HCPTR_TRAPS = (1u << 10) | (1u << 11) | (1u << 15) | (1u << 20) | (1u << 31);
constexpr uint32_t HDCR_HPMN_MASK = 0x1f;

#define READ_CP15(opc1, crn, crm, opc2)                                                       \
  [] {                                                                                        \
    uint32_t value;                                                                           \
    asm volatile(ARMV7_ASM("mrc p15, " #opc1 ", %0, " #crn ", " #crm ", " #opc2) : "=r"(value)); \
    return value;                                                                             \
  }()

}  // namespace

void check_hyp_registers(const entry_state& state) {
  if (!text_option("hyp_registers", "clean") || (state.cpsr & CPSR_MODE_MASK) != CPSR_MODE_HYP) {
    return;
  }
  check_value("HCR", READ_CP15(4, c1, c1, 0), 0);
  check_value("HSTR", READ_CP15(4, c1, c1, 3), 0);
  check_value("HCPTR traps", READ_CP15(4, c1, c1, 2) & HCPTR_TRAPS, 0);
  uint32_t hdcr = READ_CP15(4, c1, c1, 1);
  check_value("HDCR beyond HPMN", hdcr & ~HDCR_HPMN_MASK, 0);
  uint32_t hpmn;
  if (number_option("hdcr_hpmn", &hpmn)) check_value("HDCR.HPMN", hdcr & HDCR_HPMN_MASK, hpmn);
  check_value("VPIDR", READ_CP15(4, c0, c0, 0), READ_CP15(0, c0, c0, 0));
  check_value("VMPIDR", READ_CP15(4, c0, c0, 5), READ_CP15(0, c0, c0, 5));
}
