// Weak stand-ins, for the tests and fuzzers, of EFI stub steps that the
// device-tree step calls and that are not in the tree yet: the configuration
// table lookup. Each follows the step's design, so that the tests hold for
// the real step too; a real step replaces its stand-in as soon as it lands
// (the tests link this library after the stub's), and this file goes when
// the last of them has.
#include <string.h>

#include "efi/efi_system_table.h"
#include "efi/entry.h"

#define STAND_IN __attribute__((weak))

STAND_IN void* lookup_configuration_table(EFI_GUID guid) {
  const EFI_CONFIGURATION_TABLE* tables = firmware_system_table->ConfigurationTable;
  for (UINTN i = 0; i < firmware_system_table->NumberOfTableEntries; ++i) {
    if (memcmp(&tables[i].VendorGuid, &guid, sizeof(guid)) == 0) {
      return tables[i].VendorTable;
    }
  }
  return nullptr;
}
