/*
 * Sets the fake processor's registers, calls the recording functions and compares the table that
 * the firmware then holds. record_entry_processor_state checks the processor, prints the entry
 * mode, then allocates and installs the table; record_exit_processor_state later fills the exit
 * words of that same table, so it has to run second. The registers are plain shared data that a
 * test may change between the two calls.
 */
#include "efi/processor_state.h"

#include <gtest/gtest.h>

#include "fake_firmware/fake_processor.h"
#include "test_support.h"

namespace {

using fake_firmware::processor;

class processor_state : public efi_test {
 protected:
  // The pointer is a global that outlives a test, so one left by an earlier test is cleared here.
  processor_state() { processor_state_table_ptr = nullptr; }

  // Asks the firmware by GUID and not the stub's pointer, so null means that no table is
  // installed.
  processor_state_table* installed_table() {
    return static_cast<processor_state_table*>(
        firmware.configuration_table(processor_state_table_guid));
  }
};

struct entry_case {
  const char* name;
  uint32_t cpsr;
  uint32_t sctlr;
  uint32_t hsctlr;
  const char* message;
  uint32_t control;  // word 1 of the table
};

// The low five bits of CPSR give the mode: 0x13 SVC, 0x1a HYP, 0x1f System. Bit 0 of the control
// register is the MMU enable. In every row the register that must not be used has the opposite bit
// 0, so reading the wrong one changes the message.
const entry_case entry_cases[] = {
    {"svc_mmu_on", 0x600f0113, 0x00c5187d, 0xdead0000,
     "EFI stub: Entering in SVC mode with MMU enabled\r\n", 0x00c5187d},
    {"svc_mmu_off", 0x000001d3, 0x00c50078, 0xdead0001,
     "EFI stub: Entering in SVC mode with MMU disabled\r\n", 0x00c50078},
    {"hyp_mmu_on", 0x600001da, 0x00c50078, 0x00001005,
     "EFI stub: Entering in HYP mode with MMU enabled\r\n", 0x00001005},
    {"hyp_mmu_off", 0x600001da, 0x00c5187d, 0x00000000,
     "EFI stub: Entering in HYP mode with MMU disabled\r\n", 0x00000000},
    // System mode is reported as SVC and reads SCTLR.
    {"system_mode", 0x0000001f, 0x00c5187d, 0xdead0002,
     "EFI stub: Entering in SVC mode with MMU enabled\r\n", 0x00c5187d},
};

}  // namespace

TEST_F(processor_state, entry_mode_message_and_control_register) {
  for (const entry_case& c : entry_cases) {
    SCOPED_TRACE(c.name);
    firmware.clear_console();
    processor = {c.cpsr, c.sctlr, c.hsctlr, fake_firmware::default_processor_registers.id_mmfr0};
    fake_firmware::hsctlr_reads = 0;
    ASSERT_EQ(record_entry_processor_state(), EFI_SUCCESS);
    EXPECT_EQ(firmware.console_utf8(), c.message);
    processor_state_table* table = installed_table();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table, processor_state_table_ptr);
    EXPECT_EQ(table->entry_cpsr, c.cpsr);
    EXPECT_EQ(table->entry_control, c.control);
    // Outside HYP mode a read of HSCTLR can fault on a real processor, so the count has to stay 0
    // there.
    EXPECT_EQ(fake_firmware::hsctlr_reads, (c.cpsr & 0x1f) == 0x1a ? 1 : 0);
    auto allocations = firmware.calls_of("AllocatePool");
    ASSERT_FALSE(allocations.empty());
    // Calls pile up over the loop, so the last allocation is this case's; 16 bytes are the table's
    // four words.
    EXPECT_EQ(allocations.back().arguments[0], uint64_t{EfiLoaderData});
    EXPECT_EQ(allocations.back().arguments[1], 16u);
  }
}

TEST_F(processor_state, lpae_field_decides) {
  for (uint32_t vmsa = 0; vmsa < 16; ++vmsa) {
    SCOPED_TRACE(vmsa);
    firmware.clear_console();
    // Just the lowest hex digit varies: 0x10201104 is refused, 0x10201105 accepted.
    processor.id_mmfr0 = 0x10201100 | vmsa;
    bool accepted = vmsa >= 5 && vmsa <= 7;
    size_t pool_before = firmware.live_pool().size();
    EXPECT_EQ(record_entry_processor_state(), accepted ? EFI_SUCCESS : EFI_UNSUPPORTED);
    bool refused_message = firmware.console_utf8().find(
        "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n") !=
        std::string::npos;
    EXPECT_EQ(refused_message, !accepted);
    EXPECT_EQ(installed_table() != nullptr, accepted);
    EXPECT_EQ(firmware.live_pool().size(), pool_before + (accepted ? 1 : 0));
    if (accepted) {
      // Installing null removes the entry; otherwise the table from round 7 would still be found
      // when 8 is refused. The block stays allocated, which is why pool_before is taken anew each
      // round.
      firmware.install_configuration_table(processor_state_table_guid, nullptr);
    }
  }
  EXPECT_EQ(firmware.bad_frees(), 0);
}

TEST_F(processor_state, firmware_failures) {
  struct failure_case {
    const char* service;
    const char* message;
  } cases[] = {
      {"AllocatePool", "EFI stub: ERROR: allocate_pool() failed\r\n"},
      {"InstallConfigurationTable", "EFI stub: ERROR: install_configuration_table() failed\r\n"},
  };
  // The entry message precedes both errors. When installing fails, the block already allocated has
  // to be freed again, which the empty pool shows.
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.service);
    firmware.clear_console();
    firmware.script_status(c.service, EFI_DEVICE_ERROR);
    EXPECT_EQ(record_entry_processor_state(), EFI_DEVICE_ERROR);
    EXPECT_EQ(firmware.console_utf8(),
              std::string("EFI stub: Entering in SVC mode with MMU enabled\r\n") + c.message);
    EXPECT_EQ(installed_table(), nullptr);
    EXPECT_TRUE(firmware.live_pool().empty());
    EXPECT_EQ(firmware.bad_frees(), 0);
  }
}

TEST_F(processor_state, exit_words_are_read_at_the_hand_off) {
  processor = {0x600001da, 0x00c5187d, 0x00001005, 0x10201105};
  ASSERT_EQ(record_entry_processor_state(), EFI_SUCCESS);
  // The firmware's state after ExitBootServices and SetVirtualAddressMap.
  processor = {0x600001d3, 0x00c50078, 0x00001005, 0x10201105};
  // The mode at the hand-off picks the register: it is SVC now, so exit_control comes from SCTLR
  // although entry_control came from HSCTLR.
  record_exit_processor_state();
  processor_state_table* table = installed_table();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->entry_cpsr, 0x600001dau);
  EXPECT_EQ(table->entry_control, 0x00001005u);
  EXPECT_EQ(table->exit_cpsr, 0x600001d3u);
  EXPECT_EQ(table->exit_control, 0x00c50078u);

  processor = {0x600001da, 0x00c5187d, 0x00000000, 0x10201105};
  record_exit_processor_state();
  EXPECT_EQ(table->exit_cpsr, 0x600001dau);
  EXPECT_EQ(table->exit_control, 0u);
}

TEST_F(processor_state, quiet_hides_the_entry_message_but_not_the_refusal) {
  // Errors still pass at threshold 4, the value that the quiet option sets.
  log_threshold = 4;
  processor.id_mmfr0 = 0x10201104;
  EXPECT_EQ(record_entry_processor_state(), EFI_UNSUPPORTED);
  EXPECT_EQ(firmware.console_utf8(),
            "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n");
}
