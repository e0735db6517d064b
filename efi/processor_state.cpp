/*
 * Records the processor mode and control register at entry and at hand-over in one pool block that
 * is installed as a configuration table. The entry step must succeed first, because the exit step
 * writes through processor_state_table_ptr without a check. Each failure after the allocation
 * frees the block and resets the pointer to null.
 */
#include "efi/processor_state.h"

#include "boot/arm_registers.h"
#include "efi/console.h"
#include "efi/processor_registers.h"
#include "efi/uefi/system_table.h"

processor_state_table* processor_state_table_ptr EFI_STUB_DATA = nullptr;

namespace {

// VMSA support field values of processors with the Large Physical Address
// Extension (VMSAv7 with long descriptors and later).
constexpr uint32_t VMSA_LPAE_FIRST = 5;
constexpr uint32_t VMSA_LPAE_LAST = 7;

bool in_hyp_mode(uint32_t cpsr) { return (cpsr & PSR_MODE_MASK) == PSR_MODE_HYP; }

// HSCTLR in HYP mode, SCTLR in every other mode.
uint32_t read_control_register(uint32_t cpsr) {
  return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr();
}

// The field is compared without a shift, so the mask has to select the lowest bits. A value of 5
// passes, while 4 and 8 are refused.
bool has_lpae(uint32_t id_mmfr0) {
  uint32_t vmsa = id_mmfr0 & ID_MMFR0_VMSA_MASK;
  return vmsa >= VMSA_LPAE_FIRST && vmsa <= VMSA_LPAE_LAST;
}

}  // namespace

EFI_STATUS record_entry_processor_state() {
  EFI_BOOT_SERVICES* boot_services = firmware_system_table->BootServices;
  // One CPSR value serves the register choice, the message and the table, so the three agree.
  uint32_t cpsr = read_cpsr();
  uint32_t control = read_control_register(cpsr);
  log_message(EFI_LOG_INFO "Entering in %s mode with MMU %sabled\n",
              in_hyp_mode(cpsr) ? "HYP" : "SVC", (control & SCTLR_M_BIT) != 0 ? "en" : "dis");

  // Not cleared: the exit words are written at the hand-off.
  EFI_STATUS status = boot_services->AllocatePool(
      EfiLoaderData, sizeof(processor_state_table),
      reinterpret_cast<void**>(&processor_state_table_ptr));
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: allocate_pool() failed\n");
    return status;
  }
  processor_state_table_ptr->entry_cpsr = cpsr;
  processor_state_table_ptr->entry_control = control;

  EFI_GUID guid = processor_state_table_guid;
  status = boot_services->InstallConfigurationTable(&guid, processor_state_table_ptr);
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: install_configuration_table() failed\n");
    boot_services->FreePool(processor_state_table_ptr);
    processor_state_table_ptr = nullptr;
    return status;
  }

  if (has_lpae(read_id_mmfr0())) {
    return EFI_SUCCESS;
  }
  log_message(EFI_LOG_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
  // Installing null under the GUID removes the entry. This comes before the free, so that the
  // configuration table never points at released memory.
  boot_services->InstallConfigurationTable(&guid, nullptr);
  boot_services->FreePool(processor_state_table_ptr);
  processor_state_table_ptr = nullptr;
  return EFI_UNSUPPORTED;
}

// Reads the state afresh, as the mode may have changed since entry: entered in HYP but left in
// SVC, entry_control holds HSCTLR and exit_control SCTLR. It makes no firmware call.
void record_exit_processor_state() {
  uint32_t cpsr = read_cpsr();
  processor_state_table_ptr->exit_cpsr = cpsr;
  processor_state_table_ptr->exit_control = read_control_register(cpsr);
}
