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

bool chosen_property(const void* tree, const char* name, uint32_t length, const char** value) {
  uint32_t found_length = 0;
  return find_device_tree_property(tree, "/chosen", name, value, &found_length) &&
         found_length == length;
}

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

void check_memory_map_properties(const void* tree, uint32_t system_table) {
  uefi_memory_map map;
  if (!uefi_memory_map_record(system_table, &map)) {
    return;  // reported with the tables
  }
  const char* start = nullptr;
  const char* size = nullptr;
  const char* descriptor_size = nullptr;
  const char* version = nullptr;
  bool present = chosen_property(tree, "tarnu,uefi-mmap-start", 8, &start) &&
                 chosen_property(tree, "tarnu,uefi-mmap-size", 4, &size) &&
                 chosen_property(tree, "tarnu,uefi-mmap-desc-size", 4, &descriptor_size) &&
                 chosen_property(tree, "tarnu,uefi-mmap-desc-ver", 4, &version);
  check(present, "\"/chosen\" has the four memory-map properties at their lengths");
  if (!present) {
    return;
  }
  check(read_big_endian(start) == 0 && read_big_endian(start + 4) == map.descriptors,
        "\"tarnu,uefi-mmap-start\" is the record's first descriptor");
  check_value("\"tarnu,uefi-mmap-size\"", read_big_endian(size), map.size);
  check_value("\"tarnu,uefi-mmap-desc-size\"", read_big_endian(descriptor_size), map.descriptor_size);
  check_value("\"tarnu,uefi-mmap-desc-ver\"", read_big_endian(version), map.version);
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

void check_uefi_chosen(const entry_state& state, uint32_t system_table) {
  const void* tree = reinterpret_cast<const void*>(state.r2);
  check_bootargs(tree);
  check_memory_map_properties(tree, system_table);
  check_no_reservations(tree);
}
