// Calls of the firmware's runtime services after the hand-off, made as a
// kernel makes them: translation on, every address mapped to itself except
// the runtime regions, which lie at the virtual addresses that the stub gave
// them (at their physical ones with "efi=novamap"). The data cache stays off
// (SCTLR.C clear), so nothing needs cleaning when translation goes off again.
// Short descriptors (TTBCR 0): 1 MiB sections, and 4 KiB small pages in
// second-level tables where a runtime region's virtual pages need them.
#include "tests/kernel/uefi.h"

namespace {

// EFI_SYSTEM_TABLE.RuntimeServices, and GetVariable in EFI_RUNTIME_SERVICES
// (32-bit ARM): pointers that SetVirtualAddressMap made virtual.
constexpr uint32_t RUNTIME_SERVICES_OFFSET = 56;
constexpr uint32_t GET_VARIABLE_OFFSET = 48;

constexpr uint32_t SECTION_SHIFT = 20;
constexpr uint32_t SECTIONS = 4096;
constexpr uint32_t PAGE_SHIFT = 12;
constexpr uint32_t SMALL_PAGES = 256;
constexpr uint32_t PAGE_TABLES = 32;

// First-level descriptors: a section, or a second-level table (domain 0).
constexpr uint32_t SECTION = 0x2;
constexpr uint32_t SECTION_B = 1u << 2;
constexpr uint32_t SECTION_C = 1u << 3;
constexpr uint32_t SECTION_XN = 1u << 4;
constexpr uint32_t SECTION_AP_FULL = 3u << 10;
constexpr uint32_t SECTION_TEX_1 = 1u << 12;
constexpr uint32_t PAGE_TABLE = 0x1;
// Second-level small-page descriptors.
constexpr uint32_t SMALL_PAGE = 0x2;
constexpr uint32_t SMALL_XN = 0x1;
constexpr uint32_t SMALL_B = 1u << 2;
constexpr uint32_t SMALL_C = 1u << 3;
constexpr uint32_t SMALL_AP_FULL = 3u << 4;
constexpr uint32_t SMALL_TEX_1 = 1u << 6;

// Normal memory (write-back, which SCTLR.C clear makes non-cacheable) and
// shareable device memory, which no instruction is fetched from.
constexpr uint32_t SECTION_NORMAL = SECTION | SECTION_AP_FULL | SECTION_TEX_1 | SECTION_C | SECTION_B;
constexpr uint32_t SECTION_DEVICE = SECTION | SECTION_AP_FULL | SECTION_B | SECTION_XN;
constexpr uint32_t SMALL_NORMAL = SMALL_PAGE | SMALL_AP_FULL | SMALL_TEX_1 | SMALL_C | SMALL_B;
constexpr uint32_t SMALL_DEVICE = SMALL_PAGE | SMALL_AP_FULL | SMALL_B | SMALL_XN;

constexpr uint32_t DACR_ALL_CLIENT = 0x55555555;

// In the kernel's own bytes, which it runs 16 KiB aligned (a 2 MiB boundary
// + 0x8000).
alignas(16384) uint32_t first_level[SECTIONS];
alignas(1024) uint32_t second_level[PAGE_TABLES][SMALL_PAGES];

bool is_ram(const uefi_descriptor& descriptor) {
  return descriptor.type != UEFI_MEMORY_MAPPED_IO &&
         descriptor.type != UEFI_MEMORY_MAPPED_IO_PORT_SPACE &&
         (descriptor.attribute & UEFI_MEMORY_WB) != 0;
}

uint64_t end_of(const uefi_descriptor& descriptor) {
  return descriptor.physical_start + descriptor.pages * UEFI_PAGE_SIZE;
}

// Every section mapped to itself: normal memory where the map has RAM,
// device memory elsewhere.
void map_identity(const uefi_memory_map& map) {
  for (uint32_t section = 0; section < SECTIONS; ++section) {
    first_level[section] = section << SECTION_SHIFT | SECTION_DEVICE;
  }
  for (uint32_t index = 0; index < uefi_descriptor_count(map); ++index) {
    uefi_descriptor descriptor = uefi_descriptor_at(map, index);
    uint64_t end = end_of(descriptor);
    if (!is_ram(descriptor) || end > (uint64_t{1} << 32)) continue;
    for (uint64_t at = descriptor.physical_start & ~uint64_t{(1u << SECTION_SHIFT) - 1}; at < end;
         at += 1u << SECTION_SHIFT) {
      first_level[at >> SECTION_SHIFT] = static_cast<uint32_t>(at) | SECTION_NORMAL;
    }
  }
}

// The runtime regions' pages at their virtual addresses, in sections where
// a whole MiB lies at a MiB of both (EDK2's 64 MiB of flash); false when the
// second-level tables run out or a region lies above 4 GiB.
bool map_runtime_regions(const uefi_memory_map& map) {
  uint32_t tables_used = 0;
  for (uint32_t index = 0; index < uefi_descriptor_count(map); ++index) {
    uefi_descriptor descriptor = uefi_descriptor_at(map, index);
    if ((descriptor.attribute & UEFI_MEMORY_RUNTIME) == 0 ||
        descriptor.virtual_start == descriptor.physical_start) {
      continue;
    }
    uint64_t size = descriptor.pages * UEFI_PAGE_SIZE;
    if (end_of(descriptor) > (uint64_t{1} << 32) ||
        descriptor.virtual_start + size > (uint64_t{1} << 32)) {
      return false;
    }
    uint32_t attributes = is_ram(descriptor) ? SMALL_NORMAL : SMALL_DEVICE;
    uint32_t section_attributes = is_ram(descriptor) ? SECTION_NORMAL : SECTION_DEVICE;
    constexpr uint32_t SECTION_MASK = (1u << SECTION_SHIFT) - 1;
    for (uint64_t offset = 0; offset < size; offset += UEFI_PAGE_SIZE) {
      uint32_t virtual_page = static_cast<uint32_t>(descriptor.virtual_start + offset);
      uint32_t physical_page = static_cast<uint32_t>(descriptor.physical_start + offset);
      uint32_t& entry = first_level[virtual_page >> SECTION_SHIFT];
      if ((virtual_page & SECTION_MASK) == 0 && (physical_page & SECTION_MASK) == 0 &&
          size - offset > SECTION_MASK) {
        entry = physical_page | section_attributes;
        offset += SECTION_MASK + 1 - UEFI_PAGE_SIZE;
        continue;
      }
      if ((entry & 0x3) != PAGE_TABLE) {
        if (tables_used == PAGE_TABLES) return false;
        uint32_t* table = second_level[tables_used++];
        for (uint32_t page = 0; page < SMALL_PAGES; ++page) table[page] = 0;
        entry = reinterpret_cast<uint32_t>(table) | PAGE_TABLE;
      }
      uint32_t* table = reinterpret_cast<uint32_t*>(entry & ~uint32_t{0x3ff});
      table[(virtual_page >> PAGE_SHIFT) & (SMALL_PAGES - 1)] =
          (physical_page & ~uint32_t{UEFI_PAGE_SIZE - 1}) | attributes;
    }
  }
  return true;
}

// Translation on with the tables; returns the SCTLR to restore.
uint32_t enable_translation() {
  uint32_t sctlr;
  asm volatile(
      "mcr p15, 0, %[zero], c2, c0, 2\n"   // TTBCR: short descriptors, TTBR0 only
      "mcr p15, 0, %[table], c2, c0, 0\n"  // TTBR0: walks non-cacheable
      "mcr p15, 0, %[domains], c3, c0, 0\n"
      "mcr p15, 0, %[zero], c7, c10, 4\n"  // DSB: the tables written
      "mcr p15, 0, %[zero], c8, c7, 0\n"   // TLBIALL
      "mcr p15, 0, %[zero], c7, c5, 6\n"   // BPIALL
      "mcr p15, 0, %[zero], c7, c10, 4\n"
      "mcr p15, 0, %[zero], c7, c5, 4\n"   // ISB
      "mrc p15, 0, %[sctlr], c1, c0, 0\n"
      : [sctlr] "=&r"(sctlr)
      : [zero] "r"(0), [table] "r"(first_level), [domains] "r"(DACR_ALL_CLIENT)
      : "memory");
  uint32_t on = (sctlr | SCTLR_M_BIT) & ~(SCTLR_C_BIT | SCTLR_TRE_BIT | SCTLR_AFE_BIT);
  asm volatile(
      "mcr p15, 0, %[on], c1, c0, 0\n"
      "mcr p15, 0, %[zero], c7, c5, 4\n"
      :
      : [on] "r"(on), [zero] "r"(0)
      : "memory");
  return sctlr;
}

void restore_translation(uint32_t sctlr) {
  asm volatile(
      "mcr p15, 0, %[sctlr], c1, c0, 0\n"
      "mcr p15, 0, %[zero], c7, c5, 4\n"
      "mcr p15, 0, %[zero], c8, c7, 0\n"
      "mcr p15, 0, %[zero], c7, c5, 6\n"
      "mcr p15, 0, %[zero], c7, c10, 4\n"
      "mcr p15, 0, %[zero], c7, c5, 4\n"
      :
      : [sctlr] "r"(sctlr), [zero] "r"(0)
      : "memory");
}

using get_variable_service = uint32_t (*)(const char16_t* name, const uefi_guid* vendor,
                                          uint32_t* attributes, uint32_t* size, void* data);

}  // namespace

bool uefi_runtime_get_variable(uint32_t system_table, const uefi_memory_map& map,
                               const char16_t* name, const uefi_guid& vendor,
                               uefi_variable_read* read) {
  if ((reinterpret_cast<uint32_t>(first_level) & 0x3fff) != 0) {
    return false;
  }
  map_identity(map);
  if (!map_runtime_regions(map)) {
    return false;
  }
  uint32_t sctlr = enable_translation();
  uint32_t services = *reinterpret_cast<const volatile uint32_t*>(system_table +
                                                                 RUNTIME_SERVICES_OFFSET);
  auto get_variable = reinterpret_cast<get_variable_service>(
      *reinterpret_cast<const volatile uint32_t*>(services + GET_VARIABLE_OFFSET));
  read->size = sizeof(read->data);
  read->attributes = 0;
  read->status = get_variable(name, &vendor, &read->attributes, &read->size, read->data);
  restore_translation(sctlr);
  return true;
}
