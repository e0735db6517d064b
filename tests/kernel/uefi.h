// What the EFI stub hands the kernel besides the registers: the system table
// named in "/chosen", its configuration tables and the final memory map.
// The layouts are written out here by offset, apart from the stub's own
// headers, so that a layout fault on either side shows.
#pragma once

#include <stdint.h>

#include "tests/kernel/entry_state.h"

struct uefi_guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// Memory types of the descriptors, as bits of a type mask.
constexpr uint32_t UEFI_LOADER_CODE = 1;
constexpr uint32_t UEFI_LOADER_DATA = 2;
constexpr uint32_t UEFI_BOOT_SERVICES_CODE = 3;
constexpr uint32_t UEFI_BOOT_SERVICES_DATA = 4;
constexpr uint32_t UEFI_RUNTIME_SERVICES_CODE = 5;
constexpr uint32_t UEFI_RUNTIME_SERVICES_DATA = 6;
constexpr uint32_t UEFI_CONVENTIONAL_MEMORY = 7;
constexpr uint32_t UEFI_ACPI_RECLAIM_MEMORY = 9;
constexpr uint32_t UEFI_ACPI_MEMORY_NVS = 10;
constexpr uint32_t UEFI_MEMORY_MAPPED_IO = 11;
constexpr uint32_t UEFI_MEMORY_MAPPED_IO_PORT_SPACE = 12;
constexpr uint32_t uefi_type_bit(uint32_t type) { return 1u << type; }
constexpr uint64_t UEFI_PAGE_SIZE = 4096;

// The kernel region that the stub reserves: 32 MiB from 0x5000 below the
// kernel address.
constexpr uint32_t KERNEL_REGION_BELOW = 0x5000;
constexpr uint32_t KERNEL_REGION_SIZE = 0x2000000;

uint32_t read_byte(uint32_t address);
uint32_t read_le16(uint32_t address);
uint32_t read_le32(uint32_t address);
uint64_t read_le64(uint32_t address);
bool uefi_guid_at(uint32_t address, const uefi_guid& guid);

// The address in "/chosen" "tarnu,uefi-system-table" when it has 8 bytes and
// a high word of 0, else 0.
uint32_t uefi_system_table_from_tree(const void* tree);
// The final memory map, as "/chosen" describes it; the memory-map record
// table's head lies directly before the first descriptor.
struct uefi_memory_map {
  uint32_t record;
  uint32_t descriptors;  // the first descriptor, record + 24
  uint32_t size;
  uint32_t descriptor_size;
  uint32_t version;
  uint32_t capacity;
};
struct uefi_descriptor {
  uint32_t type;
  uint64_t physical_start;
  uint64_t virtual_start;
  uint64_t pages;
  uint64_t attribute;
};
constexpr uint64_t UEFI_MEMORY_WB = 0x8;
constexpr uint64_t UEFI_MEMORY_RUNTIME = 1ull << 63;

// From the four "tarnu,uefi-mmap-*" properties; false when one is missing or
// has the wrong length.
bool uefi_memory_map_from_chosen(const void* tree, uefi_memory_map* map);
// A firmware pointer as the kernel must use it with translation off: after
// SetVirtualAddressMap the firmware's own pointers (the system table's
// ConfigurationTable among them) are virtual addresses of its runtime regions.
uint32_t uefi_physical_address(const uefi_memory_map& map, uint32_t address);
// The VendorTable of the first configuration table with guid, or 0.
uint32_t uefi_configuration_table(uint32_t system_table, const uefi_memory_map& map,
                                  const uefi_guid& guid);
constexpr uefi_guid memory_map_record_guid = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
uint32_t uefi_descriptor_count(const uefi_memory_map& map);
uefi_descriptor uefi_descriptor_at(const uefi_memory_map& map, uint32_t index);
// Every byte of [start, end) lies in descriptors whose type is in type_mask.
bool uefi_memory_covered(const uefi_memory_map& map, uint64_t start, uint64_t end,
                         uint32_t type_mask);

// GetVariable of the firmware's runtime services, called with translation on
// (tests/kernel/uefi_runtime.cpp); false when the call could not be made.
// Not in HYP mode.
struct uefi_variable_read {
  uint32_t status;  // the EFI_STATUS, error bit included
  uint32_t attributes;
  uint32_t size;
  uint8_t data[64];
};
bool uefi_runtime_get_variable(uint32_t system_table, const uefi_memory_map& map,
                               const char16_t* name, const uefi_guid& vendor,
                               uefi_variable_read* read);
constexpr uint32_t UEFI_NOT_FOUND = 0x8000000e;

// The checks of the UEFI road ("uefi=yes"); each file of checks adds its own.
void check_uefi_road(const entry_state& state);
void check_uefi_tables(const entry_state& state, uint32_t system_table, const uefi_memory_map& map);
void check_uefi_chosen(const entry_state& state, uint32_t system_table, const uefi_memory_map& map);
void check_uefi_screen(uint32_t system_table, const uefi_memory_map& map);
void check_uefi_tpm_log(uint32_t system_table, const uefi_memory_map& map);
void check_uefi_initrd(const entry_state& state, uint32_t system_table, const uefi_memory_map& map);
void check_uefi_seed(const entry_state& state, uint32_t system_table, const uefi_memory_map& map);
void check_uefi_pci();
