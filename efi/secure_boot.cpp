#include "efi/secure_boot.h"

#include "efi/console.h"
#include "efi/uefi/system_table.h"

namespace {

// Reads a one-byte variable; a variable with more data fails with
// EFI_BUFFER_TOO_SMALL like any other failed read.
EFI_STATUS read_byte_variable(const CHAR16* name, const EFI_GUID& vendor, uint8_t* value,
                              UINT32* attributes) {
  EFI_GUID guid = vendor;
  UINTN size = 1;
  return firmware_system_table->RuntimeServices->GetVariable(const_cast<CHAR16*>(name), &guid,
                                                             attributes, &size, value);
}

}  // namespace

secure_boot_state query_secure_boot_state() {
  uint8_t secure_boot = 0;
  EFI_STATUS status = read_byte_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, &secure_boot, nullptr);
  if (status == EFI_NOT_FOUND) {
    return SECURE_BOOT_DISABLED;
  }
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return SECURE_BOOT_UNKNOWN;
  }

  // A missing "SetupMode" reads as 0: not in setup mode.
  uint8_t setup_mode = 0;
  read_byte_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, &setup_mode, nullptr);
  if (secure_boot == 0 || setup_mode == 1) {
    return SECURE_BOOT_DISABLED;
  }

  // Verification switched off through the shim's variable counts only when
  // the variable is volatile: one stored in flash may be stale or planted.
  uint8_t mok_state = 0;
  UINT32 attributes = 0;
  status = read_byte_variable(u"MokSBStateRT", mok_vendor_guid, &mok_state, &attributes);
  if (status == EFI_SUCCESS && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1) {
    return SECURE_BOOT_DISABLED;
  }
  log_message(EFI_LOG_INFO "UEFI Secure Boot is enabled.\n");
  return SECURE_BOOT_ENABLED;
}
