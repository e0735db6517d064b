// The configuration tables that the EFI stub installs for the kernel, and
// what the final memory map says about the memory the boot used:
//   firmware_mode=svc|hyp   the processor-state table's entry and exit modes
//   vamap=yes|no            runtime descriptors at the stub's virtual layout,
//                           or at their physical addresses ("efi=novamap")
//   image_heap_end=N        the image (found by its magic in loader code) owns
//                           N bytes from its start: BSS, stack and heap
//   hyp_vectors=N           in HYP, HVBAR is the image's start + N
//                           (kernel_entry_hyp_vectors)
// Always (the final map as "/chosen" describes it): its record is consistent,
// the reservation list is empty,
// and the 32 MiB kernel region 0x5000 below the kernel address is loader data.
#include "tests/kernel/checks.h"
#include "tests/kernel/console.h"
#include "tests/kernel/uefi.h"

namespace {

constexpr uefi_guid processor_state_table_guid = {
    0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};
constexpr uefi_guid reservation_list_head_guid = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};

constexpr uint32_t IMAGE_MAGIC_OFFSET = 0x24;
constexpr uint32_t IMAGE_MAGIC = 0x016f2818;

void check_memory_map_record(const uefi_memory_map& map) {
  check(map.descriptor_size >= 40 && map.descriptor_size % 8 == 0,
        "memory-map record: descriptor size at least 40, a multiple of 8");
  check_value("memory-map record: descriptor version", map.version, 1);
  check(map.size != 0 && map.size % map.descriptor_size == 0 && map.size <= map.capacity,
        "memory-map record: whole descriptors within its capacity");
  print_field("  descriptors", uefi_descriptor_count(map));
  print_field("size", map.descriptor_size);
  print("\n");
}

void check_processor_state(uint32_t system_table, const uefi_memory_map& map) {
  uint32_t table = uefi_configuration_table(system_table, map, processor_state_table_guid);
  check(table != 0, "processor-state table installed");
  if (table == 0) {
    return;
  }
  uint32_t entry_cpsr = read_le32(table), entry_control = read_le32(table + 4);
  uint32_t exit_cpsr = read_le32(table + 8), exit_control = read_le32(table + 12);
  print_field("  entry-cpsr", entry_cpsr);
  print_field("entry-control", entry_control);
  print_field("exit-cpsr", exit_cpsr);
  print_field("exit-control", exit_control);
  print("\n");
  uint32_t expected_mode = text_option("firmware_mode", "hyp") ? CPSR_MODE_HYP : CPSR_MODE_SVC;
  if (text_option("firmware_mode", "hyp") || text_option("firmware_mode", "svc")) {
    check_value("processor state: entry mode", entry_cpsr & CPSR_MODE_MASK, expected_mode);
    check_value("processor state: exit mode", exit_cpsr & CPSR_MODE_MASK, expected_mode);
  }
  // Both firmwares here run with translation on, and the stub changes none of it.
  check((entry_control & SCTLR_M_BIT) != 0 && (exit_control & SCTLR_M_BIT) != 0,
        "processor state: translation on at entry and at exit");
}

void check_reservation_list(uint32_t system_table, const uefi_memory_map& map) {
  uint32_t head = uefi_configuration_table(system_table, map, reservation_list_head_guid);
  check(head != 0, "memory-reservation list installed");
  if (head != 0) {
    check(read_le32(head) == 0 && read_le32(head + 4) == 0 && read_le64(head + 8) == 0,
          "memory-reservation list: no capacity, none used, no next block");
  }
}

// The stub's layout: from 0x20000000 on, each runtime region at the next
// 2 MiB boundary when it starts on one and spans at least 2 MiB with its
// lead, else at the next 64 KiB boundary, keeping its offset in 64 KiB.
void check_runtime_addresses(const uefi_memory_map& map) {
  bool virtual_map = text_option("vamap", "yes");
  if (!virtual_map && !text_option("vamap", "no")) {
    return;
  }
  uint64_t base = 0x20000000;
  uint32_t runtime = 0, wrong = 0;
  for (uint32_t index = 0; index < uefi_descriptor_count(map); ++index) {
    uefi_descriptor descriptor = uefi_descriptor_at(map, index);
    if ((descriptor.attribute & UEFI_MEMORY_RUNTIME) == 0) {
      continue;
    }
    ++runtime;
    uint64_t expected = descriptor.physical_start;
    if (virtual_map) {
      uint64_t size = descriptor.pages * UEFI_PAGE_SIZE;
      uint64_t lead = descriptor.physical_start & 0xffff;
      uint64_t alignment = (descriptor.physical_start & 0x1fffff) == 0 && size + lead >= 0x200000
                               ? 0x200000
                               : 0x10000;
      base = (base + alignment - 1) & ~(alignment - 1);
      expected = base + lead;
      base += size + lead;
    }
    if (descriptor.virtual_start != expected) {
      ++wrong;
      print_field("  runtime-physical", static_cast<uint32_t>(descriptor.physical_start));
      print_field("virtual", static_cast<uint32_t>(descriptor.virtual_start));
      print_field("expected", static_cast<uint32_t>(expected));
      print("\n");
    }
  }
  check(runtime != 0, "the final map has runtime descriptors");
  check_value(virtual_map ? "runtime descriptors off the stub's virtual layout"
                          : "runtime descriptors whose VirtualStart is not PhysicalStart",
              wrong, 0);
}

void check_kernel_region(const uefi_memory_map& map, uint32_t kernel_address) {
  uint64_t start = kernel_address - KERNEL_REGION_BELOW;
  check(
      uefi_memory_covered(map, start, start + KERNEL_REGION_SIZE, uefi_type_bit(UEFI_LOADER_DATA)),
      "kernel region: 32 MiB of loader data from 0x5000 below the kernel address");
}

// The image, as the firmware loaded it: loader code that starts with "MZ"
// and has the boot header's magic.
uint32_t find_image(const uefi_memory_map& map) {
  for (uint32_t index = 0; index < uefi_descriptor_count(map); ++index) {
    uefi_descriptor descriptor = uefi_descriptor_at(map, index);
    if (descriptor.type != UEFI_LOADER_CODE || descriptor.physical_start >> 32 != 0) {
      continue;
    }
    for (uint64_t page = 0; page < descriptor.pages; ++page) {
      uint32_t at = static_cast<uint32_t>(descriptor.physical_start + page * UEFI_PAGE_SIZE);
      if ((read_le32(at) & 0xffff) == 0x5a4d && read_le32(at + IMAGE_MAGIC_OFFSET) == IMAGE_MAGIC) {
        return at;
      }
    }
  }
  return 0;
}

void check_image_extent(const entry_state& state, const uefi_memory_map& map) {
  uint32_t heap_end;
  if (!number_option("image_heap_end", &heap_end)) {
    return;
  }
  uint32_t image = find_image(map);
  check(image != 0, "the image found in loader code");
  if (image == 0) {
    return;
  }
  print_field("  image", image);
  print_field("heap-end", image + heap_end);
  print("\n");
  check(
      uefi_memory_covered(map, image, uint64_t(image) + heap_end, uefi_type_bit(UEFI_LOADER_CODE)),
      "image, BSS, stack and decompression heap lie in the image's own allocation (loader code)");
  uint32_t vectors;
  if ((state.cpsr & CPSR_MODE_MASK) == CPSR_MODE_HYP && number_option("hyp_vectors", &vectors)) {
    check_value("HVBAR: the image's kernel_entry_hyp_vectors", state.hvbar, image + vectors);
  }
}

}  // namespace

void check_uefi_tables(const entry_state& state, uint32_t system_table,
                       const uefi_memory_map& map) {
  check_processor_state(system_table, map);
  check_reservation_list(system_table, map);
  check_memory_map_record(map);
  check_runtime_addresses(map);
  check_kernel_region(map, state.run_address);
  check_image_extent(state, map);
}
