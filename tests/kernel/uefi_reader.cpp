/*
 * Follows the addresses in "/chosen" to the firmware's structures and reads those field by field.
 * Tree values are big-endian, while the firmware's fields are little-endian and go through the
 * read_le helpers. The memory map has to be read first, because pointer translation, the
 * configuration-table search and the coverage test all walk its descriptors. No state is kept
 * between calls.
 */
#include "tests/kernel/device_tree.h"
#include "tests/kernel/uefi.h"

namespace {

// EFI_SYSTEM_TABLE on 32-bit ARM: the 24-byte header (signature first), then
// ten 4-byte members; NumberOfTableEntries at 64, ConfigurationTable at 68.
constexpr uint64_t SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"
constexpr uint32_t TABLE_COUNT_OFFSET = 64;
constexpr uint32_t TABLE_LIST_OFFSET = 68;
constexpr uint32_t TABLE_ENTRY_SIZE = 20;  // GUID, then the VendorTable pointer
constexpr uint32_t RECORD_HEAD_SIZE = 24;

}  // namespace

uint32_t read_byte(uint32_t address) { return *reinterpret_cast<const volatile uint8_t*>(address); }

uint32_t read_le16(uint32_t address) { return read_byte(address) | read_byte(address + 1) << 8; }

// Single-byte volatile loads let address have any alignment; a word load could fault on an
// unaligned address while translation is off.
uint32_t read_le32(uint32_t address) {
  const volatile uint8_t* bytes = reinterpret_cast<const volatile uint8_t*>(address);
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
         uint32_t(bytes[3]) << 24;
}

uint64_t read_le64(uint32_t address) {
  return uint64_t(read_le32(address)) | uint64_t(read_le32(address + 4)) << 32;
}

bool uefi_guid_at(uint32_t address, const uefi_guid& guid) {
  if (read_le32(address) != guid.data1 || read_le16(address + 4) != guid.data2 ||
      read_le16(address + 6) != guid.data3) {
    return false;
  }
  const volatile uint8_t* bytes = reinterpret_cast<const volatile uint8_t*>(address + 8);
  for (uint32_t index = 0; index < 8; ++index) {
    if (bytes[index] != guid.data4[index]) return false;
  }
  return true;
}

uint32_t uefi_system_table_from_tree(const void* tree) {
  const char* value = nullptr;
  uint32_t length = 0;
  // The property is one 64-bit big-endian number, high word first; a non-zero high word cannot be
  // reached with 32-bit pointers.
  if (!find_device_tree_property(tree, "/chosen", "tarnu,uefi-system-table", &value, &length) ||
      length != 8 || read_big_endian(value) != 0) {
    return 0;
  }
  uint32_t address = read_big_endian(value + 4);
  // The order matters: the signature is read only from a non-zero, word-aligned address.
  if (address == 0 || (address & 3) != 0 || read_le64(address) != SYSTEM_TABLE_SIGNATURE) {
    return 0;
  }
  return address;
}

bool uefi_memory_map_from_chosen(const void* tree, uefi_memory_map* map) {
  const char* start = nullptr;
  const char* size = nullptr;
  const char* descriptor_size = nullptr;
  const char* version = nullptr;
  uint32_t lengths[4] = {};
  if (!find_device_tree_property(tree, "/chosen", "tarnu,uefi-mmap-start", &start, &lengths[0]) ||
      !find_device_tree_property(tree, "/chosen", "tarnu,uefi-mmap-size", &size, &lengths[1]) ||
      !find_device_tree_property(tree, "/chosen", "tarnu,uefi-mmap-desc-size", &descriptor_size,
                                 &lengths[2]) ||
      !find_device_tree_property(tree, "/chosen", "tarnu,uefi-mmap-desc-ver", &version,
                                 &lengths[3]) ||
      lengths[0] != 8 || lengths[1] != 4 || lengths[2] != 4 || lengths[3] != 4 ||
      read_big_endian(start) != 0) {
    return false;
  }
  uint32_t descriptors = read_big_endian(start + 4);
  // The property points at the first descriptor, so 0x48000018 gives a record at 0x48000000. The
  // capacity is then loaded from that head, which must be readable.
  uint32_t record = descriptors - RECORD_HEAD_SIZE;
  *map = {record,
          descriptors,
          read_big_endian(size),
          read_big_endian(descriptor_size),
          read_big_endian(version),
          read_le32(record + 16)};
  return true;
}

// Moves an address by its offset into a remapped runtime region: with virtual start 0x60000000 and
// physical start 0x47f00000, 0x60001010 becomes 0x47f01010. An address in no such region comes
// back unchanged.
uint32_t uefi_physical_address(const uefi_memory_map& map, uint32_t address) {
  for (uint32_t index = 0; index < uefi_descriptor_count(map); ++index) {
    uefi_descriptor descriptor = uefi_descriptor_at(map, index);
    uint64_t size = descriptor.pages * UEFI_PAGE_SIZE;
    if ((descriptor.attribute & UEFI_MEMORY_RUNTIME) != 0 &&
        descriptor.virtual_start != descriptor.physical_start &&
        descriptor.virtual_start <= address && address < descriptor.virtual_start + size) {
      return static_cast<uint32_t>(descriptor.physical_start +
                                   (address - descriptor.virtual_start));
    }
  }
  return address;
}

uint32_t uefi_configuration_table(uint32_t system_table, const uefi_memory_map& map,
                                  const uefi_guid& guid) {
  uint32_t count = read_le32(system_table + TABLE_COUNT_OFFSET);
  uint32_t list = uefi_physical_address(map, read_le32(system_table + TABLE_LIST_OFFSET));
  for (uint32_t index = 0; index < count && list != 0; ++index) {
    uint32_t entry = list + index * TABLE_ENTRY_SIZE;
    if (uefi_guid_at(entry, guid)) {
      // The pointer is returned as stored; only the list's own address is translated.
      return read_le32(entry + 16);
    }
  }
  return 0;
}

uint32_t uefi_descriptor_count(const uefi_memory_map& map) {
  // A zero descriptor size counts as an empty map instead of dividing by zero, and a partial
  // descriptor at the end is dropped.
  return map.descriptor_size == 0 ? 0 : map.size / map.descriptor_size;
}

uefi_descriptor uefi_descriptor_at(const uefi_memory_map& map, uint32_t index) {
  // Steps by the size the firmware reported, which may exceed the 40 bytes read here. The caller
  // keeps index below uefi_descriptor_count.
  uint32_t at = map.descriptors + index * map.descriptor_size;
  return {read_le32(at), read_le64(at + 8), read_le64(at + 16), read_le64(at + 24),
          read_le64(at + 32)};
}

// Moves start to the end of a matching descriptor until it reaches end, rescanning each time, so
// the map need not be sorted. For [0x1000, 0x4000) with descriptors [0x2000, 0x5000) and [0,
// 0x2000), start goes to 0x2000, then 0x5000, and the result is true. An empty range is covered.
bool uefi_memory_covered(const uefi_memory_map& map, uint64_t start, uint64_t end,
                         uint32_t type_mask) {
  uint32_t count = uefi_descriptor_count(map);
  while (start < end) {
    bool found = false;
    for (uint32_t index = 0; index < count && !found; ++index) {
      uefi_descriptor descriptor = uefi_descriptor_at(map, index);
      uint64_t descriptor_end = descriptor.physical_start + descriptor.pages * UEFI_PAGE_SIZE;
      // Types of 32 and above have no bit in the mask and would overshift. A match needs start
      // below descriptor_end, so each one makes progress and an empty descriptor cannot stall the
      // loop.
      if (descriptor.type < 32 && (type_mask & uefi_type_bit(descriptor.type)) != 0 &&
          descriptor.physical_start <= start && start < descriptor_end) {
        start = descriptor_end;
        found = true;
      }
    }
    if (!found) {
      return false;
    }
  }
  return true;
}
