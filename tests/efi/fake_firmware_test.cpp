// The fixture's own behaviour that the stub's tests rely on.
#include <gtest/gtest.h>

#include "fake_firmware/fake_processor.h"
#include "test_support.h"

namespace {
class fake_firmware_fixture : public efi_test {};
// An arbitrary GUID; the tests copy it because the services take a pointer to a non-const one.
const EFI_GUID guid_a = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
}  // namespace

TEST_F(fake_firmware_fixture, system_table_is_installed_and_signed) {
  EXPECT_EQ(firmware_system_table, firmware.system_table());
  EXPECT_EQ(firmware_system_table->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(firmware_system_table->BootServices->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
}

// A scripted status answers one call and is then used up. The number given to refuse_allocation
// counts from that point on, so 2 lets the next allocation through and refuses the one after it.
TEST_F(fake_firmware_fixture, scripted_statuses_and_refused_allocations) {
  EFI_BOOT_SERVICES* bs = firmware.boot_services();
  void* block = nullptr;
  firmware.script_status("AllocatePool", EFI_DEVICE_ERROR);
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &block), EFI_DEVICE_ERROR);
  firmware.refuse_allocation(2);
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &block), EFI_SUCCESS);
  void* second = nullptr;
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &second), EFI_OUT_OF_RESOURCES);
  // Only the granted block is live; neither failed call left one behind.
  EXPECT_EQ(firmware.live_pool().size(), 1u);
  EXPECT_EQ(bs->FreePool(block), EFI_SUCCESS);
  // A second free of the same block is refused and counted in bad_frees instead of crashing the
  // test.
  EXPECT_EQ(bs->FreePool(block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(firmware.bad_frees(), 1);
  // Failed calls count too: one scripted, one granted, one refused.
  EXPECT_EQ(firmware.count_calls("AllocatePool"), 3);
}

// A null table means removal, which fails while the GUID has no entry. Installing a second table
// under the same GUID replaces the pointer in place, so the count stays at 1.
TEST_F(fake_firmware_fixture, configuration_tables_follow_uefi_rules) {
  EFI_BOOT_SERVICES* bs = firmware.boot_services();
  int table_a = 0, table_b = 0;
  EFI_GUID guid = guid_a;
  EXPECT_EQ(bs->InstallConfigurationTable(&guid, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->InstallConfigurationTable(&guid, &table_a), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallConfigurationTable(&guid, &table_b), EFI_SUCCESS);
  ASSERT_EQ(firmware.system_table()->NumberOfTableEntries, 1u);
  EXPECT_EQ(firmware.system_table()->ConfigurationTable[0].VendorTable, &table_b);
  EXPECT_EQ(bs->InstallConfigurationTable(&guid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(firmware.system_table()->NumberOfTableEntries, 0u);
}

TEST_F(fake_firmware_fixture, variables_and_handles) {
  EFI_RUNTIME_SERVICES* rt = firmware.runtime_services();
  EFI_GUID guid = guid_a;
  char16_t name[] = u"RandomSeed";
  uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(rt->SetVariable(name, &guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 4, data), EFI_SUCCESS);
  UINTN size = 2;
  uint8_t out[4] = {};
  // The call that fails on the short buffer sets size to the 4 bytes needed, and the next call
  // relies on that.
  EXPECT_EQ(rt->GetVariable(name, &guid, nullptr, &size, out), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(rt->GetVariable(name, &guid, nullptr, &size, out), EFI_SUCCESS);
  EXPECT_EQ(out[3], 4);
  // Setting a variable with no data deletes it.
  EXPECT_EQ(rt->SetVariable(name, &guid, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(firmware.find_variable(name, guid), nullptr);

  int interface = 0;
  EFI_HANDLE handle = firmware.new_handle();
  firmware.install_protocol(handle, guid, &interface);
  UINTN bytes = 0;
  // A probe with no room reports the bytes needed, here those of a single handle, as one handle
  // carries this GUID.
  EXPECT_EQ(firmware.boot_services()->LocateHandle(ByProtocol, &guid, nullptr, &bytes, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(bytes, sizeof(EFI_HANDLE));
  void* found = nullptr;
  EXPECT_EQ(firmware.boot_services()->HandleProtocol(handle, &guid, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &interface);
}

// The fixtures rely on a new firmware putting the processor fake back.
TEST(fake_firmware_processor, each_firmware_starts_with_the_default_registers) {
  // Values that differ from the defaults, set before the firmware is constructed, so that the
  // checks below fail if its constructor resets nothing.
  fake_firmware::processor = {0, 0, 0, 0};
  fake_firmware::hsctlr_reads = 5;
  fake_firmware::firmware firmware;
  EXPECT_EQ(fake_firmware::processor.cpsr, fake_firmware::default_processor_registers.cpsr);
  EXPECT_EQ(fake_firmware::processor.sctlr, fake_firmware::default_processor_registers.sctlr);
  EXPECT_EQ(fake_firmware::processor.hsctlr, fake_firmware::default_processor_registers.hsctlr);
  EXPECT_EQ(fake_firmware::processor.id_mmfr0,
            fake_firmware::default_processor_registers.id_mmfr0);
  EXPECT_EQ(fake_firmware::hsctlr_reads, 0);
}
