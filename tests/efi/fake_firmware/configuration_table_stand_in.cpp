// The entry's configuration-table lookup for the tests of the steps that use
// it, until the entry itself is linked (its definition then takes the place
// of this weak one).
#include <string.h>

#include "efi/entry.h"

__attribute__((weak)) void* lookup_configuration_table(EFI_GUID guid) {
  for (UINTN i = 0; i < firmware_system_table->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = firmware_system_table->ConfigurationTable[i];
    if (memcmp(&entry.VendorGuid, &guid, sizeof(guid)) == 0) {
      return entry.VendorTable;
    }
  }
  return nullptr;
}
