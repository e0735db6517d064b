// The UEFI road's hand-off beyond the registers, checked when the command
// line says "uefi=yes"; every file of UEFI checks is called from here.
#include "tests/kernel/checks.h"
#include "tests/kernel/console.h"
#include "tests/kernel/uefi.h"

void check_uefi_road(const entry_state& state) {
  uint32_t system_table = uefi_system_table_from_tree(reinterpret_cast<const void*>(state.r2));
  check(system_table != 0, "\"/chosen\" names the firmware's system table (its signature)");
  if (system_table == 0) {
    return;
  }
  print_field("  system-table", system_table);
  print("\n");
  uefi_memory_map map;
  bool has_map = uefi_memory_map_from_chosen(reinterpret_cast<const void*>(state.r2), &map);
  check(has_map, "\"/chosen\" has the four memory-map properties at their lengths");
  if (!has_map) {
    return;
  }
  check_uefi_tables(state, system_table, map);
  check_uefi_chosen(state, system_table, map);
  check_uefi_screen(system_table, map);
  check_uefi_tpm_log(system_table, map);
  check_uefi_initrd(state, system_table, map);
  check_uefi_seed(state, system_table, map);
  check_uefi_pci();
}
