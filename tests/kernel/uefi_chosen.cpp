// What the EFI stub wrote into the device tree:
//   bootargs=TEXT|-   "/chosen" "bootargs" is TEXT ('~' stands for a blank),
//                     or there is none
// Always: the four memory-map properties describe the memory-map record
// table, and the tree has no memory reservations.
#include "tests/kernel/checks.h"
#include "tests/kernel/device_tree.h"
#include "tests/kernel/uefi.h"

namespace {

constexpr uint32_t RESERVATION_MAP_OFFSET = 16;  // header word: off_mem_rsvmap

void check_bootargs(const void* tree) {
  option_value wanted;
  if (!find_option(expectations(), "bootargs", &wanted)) {
    return;
  }
  const char* value = nullptr;
  uint32_t length = 0;
  bool found = find_device_tree_property(tree, "/chosen", "bootargs", &value, &length);
  if (option_equals(wanted, "-")) {
    check(!found, "no \"bootargs\" for an empty command line");
    return;
  }
  bool equal = found && length == wanted.length + 1 && value[wanted.length] == 0;
  for (uint32_t index = 0; equal && index < wanted.length; ++index) {
    char expected = wanted.text[index] == '~' ? ' ' : wanted.text[index];
    equal = value[index] == expected;
  }
  check(equal, "\"bootargs\" is the command line");
}

// The map that "/chosen" names is the memory-map record table's.
void check_memory_map_record_table(uint32_t system_table, const uefi_memory_map& map) {
  uint32_t record = uefi_configuration_table(system_table, map, memory_map_record_guid);
  check_value("memory-map record table: the head before \"tarnu,uefi-mmap-start\"", record,
              map.record);
  if (record != map.record) {
    return;
  }
  check_value("record map_size is \"tarnu,uefi-mmap-size\"", read_le32(record), map.size);
  check_value("record desc_size is \"tarnu,uefi-mmap-desc-size\"", read_le32(record + 4),
              map.descriptor_size);
  check_value("record desc_ver is \"tarnu,uefi-mmap-desc-ver\"", read_le32(record + 8),
              map.version);
}

void check_no_reservations(const void* tree) {
  const uint8_t* bytes = static_cast<const uint8_t*>(tree);
  const uint8_t* first = bytes + read_big_endian(bytes + RESERVATION_MAP_OFFSET);
  bool empty = true;
  for (uint32_t index = 0; index < 16; ++index) {
    empty = empty && first[index] == 0;
  }
  check(empty, "the tree has no memory reservations");
}

}  // namespace

void check_uefi_chosen(const entry_state& state, uint32_t system_table,
                       const uefi_memory_map& map) {
  const void* tree = reinterpret_cast<const void*>(state.r2);
  check_bootargs(tree);
  check_memory_map_record_table(system_table, map);
  check_no_reservations(tree);
}
