// PCI-to-PCI bridges on bus 0 as the kernel finds them, read through the
// virt machine's ECAM window (0x3f000000, below 4 GiB):
//   pci_bridge_master=clear|set   there is a bridge, and every bridge's bus
//                      master bit (command register bit 2) is clear, or set
// Each bridge's secondary bus and the command register of device 0 behind it
// are printed.
#include "tests/kernel/checks.h"
#include "tests/kernel/console.h"
#include "tests/kernel/uefi.h"

namespace {

constexpr uint32_t ECAM_BASE = 0x3f000000;
constexpr uint32_t DEVICES_PER_BUS = 32;
constexpr uint32_t VENDOR_NONE = 0xffff;
constexpr uint32_t COMMAND_OFFSET = 0x04;
constexpr uint32_t HEADER_TYPE_OFFSET = 0x0c;  // the word with header type at byte 0x0e
constexpr uint32_t BUS_NUMBERS_OFFSET = 0x18;  // primary, secondary, subordinate
constexpr uint32_t HEADER_TYPE_BRIDGE = 1;
constexpr uint32_t COMMAND_BUS_MASTER = 1u << 2;

uint32_t configuration_word(uint32_t bus, uint32_t device, uint32_t offset) {
  return *reinterpret_cast<const volatile uint32_t*>(ECAM_BASE + (bus << 20) + (device << 15) +
                                                     offset);
}

}  // namespace

void check_uefi_pci() {
  bool want_clear = text_option("pci_bridge_master", "clear");
  if (!want_clear && !text_option("pci_bridge_master", "set")) {
    return;
  }
  uint32_t bridges = 0, wrong = 0;
  for (uint32_t device = 0; device < DEVICES_PER_BUS; ++device) {
    uint32_t identity = configuration_word(0, device, 0);
    if ((identity & 0xffff) == VENDOR_NONE ||
        ((configuration_word(0, device, HEADER_TYPE_OFFSET) >> 16) & 0x7f) != HEADER_TYPE_BRIDGE) {
      continue;
    }
    ++bridges;
    uint32_t command = configuration_word(0, device, COMMAND_OFFSET) & 0xffff;
    uint32_t secondary = (configuration_word(0, device, BUS_NUMBERS_OFFSET) >> 8) & 0xff;
    print_field("  bridge", device);
    print_field("command", command);
    print_field("secondary-bus", secondary);
    if (secondary != 0 && (configuration_word(secondary, 0, 0) & 0xffff) != VENDOR_NONE) {
      print_field("device-command", configuration_word(secondary, 0, COMMAND_OFFSET) & 0xffff);
    }
    print("\n");
    wrong += ((command & COMMAND_BUS_MASTER) == 0) != want_clear;
  }
  check(bridges != 0, "a PCI-to-PCI bridge on bus 0");
  check_value(want_clear ? "bridges with bus mastering still on" : "bridges with bus mastering off",
              wrong, 0);
}
