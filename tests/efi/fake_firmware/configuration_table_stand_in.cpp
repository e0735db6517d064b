// The entry's configuration-table lookup, the same walk over the system
// table's list, for test programs that do not link the entry: its own
// definition takes the place of this weak one. (A test that reads tables
// through it pulls this file from the fake firmware's library.)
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
