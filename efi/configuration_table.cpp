#include "efi/configuration_table.h"

#include "efi/string_routines.h"
#include "efi/uefi/system_table.h"

void* lookup_configuration_table(EFI_GUID guid) {
  const EFI_CONFIGURATION_TABLE* tables = firmware_system_table->ConfigurationTable;
  for (UINTN index = 0; index < firmware_system_table->NumberOfTableEntries; ++index) {
    if (memcmp(&tables[index].VendorGuid, &guid, sizeof(EFI_GUID)) == 0) {
      return tables[index].VendorTable;
    }
  }
  return nullptr;
}
