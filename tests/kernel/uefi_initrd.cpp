// The initial ramdisk that the EFI stub handed over in its table
// (5568e427-68fc-4f3d-ac74-ca555231cc68: base and size, 8 bytes):
//   ramdisk=SIZE:CRC   the table is loader data; the ramdisk has SIZE bytes
//                      whose CRC-32 is CRC, starts on a page, lies in loader
//                      data outside the kernel region and ends at or below
//                      (kernel address & 0xffc00000) + 0x20000000
//   ramdisk=none       no table
#include "tests/kernel/checks.h"
#include "tests/kernel/console.h"
#include "tests/kernel/digest.h"
#include "tests/kernel/uefi.h"

namespace {

constexpr uefi_guid initrd_media_guid = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
constexpr uint32_t TABLE_SIZE = 8;
constexpr uint32_t HIGHEST_ALIGNMENT_MASK = 0xffc00000;
constexpr uint32_t HIGHEST_ABOVE_KERNEL = 0x20000000;

void check_ramdisk_placement(const uefi_memory_map& map, uint32_t kernel_address, uint32_t base,
                             uint32_t size) {
  uint64_t end = uint64_t(base) + size;
  uint32_t highest = (kernel_address & HIGHEST_ALIGNMENT_MASK) + HIGHEST_ABOVE_KERNEL;
  print_field("  ramdisk-base", base);
  print_field("size", size);
  print_field("highest", highest);
  print("\n");
  check(base % UEFI_PAGE_SIZE == 0, "ramdisk: starts on a page");
  check(end <= highest, "ramdisk: ends at or below (kernel address & 0xffc00000) + 512 MiB");
  uint64_t pages_end = (end + UEFI_PAGE_SIZE - 1) & ~(UEFI_PAGE_SIZE - 1);
  check(uefi_memory_covered(map, base, pages_end, uefi_type_bit(UEFI_LOADER_DATA)),
        "ramdisk: its pages are loader data");
  uint64_t region = kernel_address - KERNEL_REGION_BELOW;
  check(end <= region || base >= region + KERNEL_REGION_SIZE, "ramdisk: outside the kernel region");
}

}  // namespace

void check_uefi_initrd(const entry_state& state, uint32_t system_table,
                       const uefi_memory_map& map) {
  option_value wanted, size_text, crc_text;
  if (!find_option(expectations(), "ramdisk", &wanted)) {
    return;
  }
  uint32_t table = uefi_configuration_table(system_table, map, initrd_media_guid);
  if (option_equals(wanted, "none")) {
    check(table == 0, "no initial-ramdisk table");
    return;
  }
  uint32_t expected_size, expected_crc;
  if (!split_option(wanted, ':', &size_text, &crc_text) ||
      !parse_number(size_text, &expected_size) || !parse_number(crc_text, &expected_crc)) {
    check(false, "ramdisk=SIZE:CRC readable");
    return;
  }
  check(table != 0, "initial-ramdisk table installed");
  if (table == 0) {
    return;
  }
  check(uefi_memory_covered(map, table, uint64_t(table) + TABLE_SIZE,
                            uefi_type_bit(UEFI_LOADER_DATA)),
        "initial-ramdisk table: loader data");
  uint32_t base = read_le32(table), size = read_le32(table + 4);
  check_value("ramdisk: size", size, expected_size);
  if (size != expected_size || base == 0) {
    return;
  }
  check_ramdisk_placement(map, state.run_address, base, size);
  check_value("ramdisk: CRC-32 of its bytes",
              crc32_update(0, reinterpret_cast<const uint8_t*>(base), size), expected_crc);
}
