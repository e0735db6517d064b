// UEFI memory types, allocation types and the memory-map descriptor.
#pragma once

#include "efi/uefi/types.h"

// Fixes the binary form of the memory data exchanged with UEFI firmware. The type and allocation
// enumerations number their values by position, so inserting or reordering an entry changes the
// numbers the firmware sees. A map descriptor combines a type, a page range and attribute bits,
// and the checks at the end pin its layout.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  EfiMaxMemoryType
};
static_assert(sizeof(EFI_MEMORY_TYPE) == 4, "UEFI enumerations are 32 bits");

// Chooses how a page allocation reads its address argument: ignored on input, an upper limit, or
// the exact place wanted.
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages,
  AllocateMaxAddress,
  AllocateAddress,
  MaxAllocateType
};
static_assert(sizeof(EFI_ALLOCATE_TYPE) == 4, "UEFI enumerations are 32 bits");

// Memory attributes of a descriptor.
constexpr UINT64 EFI_MEMORY_UC = 0x1;
constexpr UINT64 EFI_MEMORY_WC = 0x2;
constexpr UINT64 EFI_MEMORY_WT = 0x4;
constexpr UINT64 EFI_MEMORY_WB = 0x8;
constexpr UINT64 EFI_MEMORY_UCE = 0x10;
constexpr UINT64 EFI_MEMORY_WP = 0x1000;
constexpr UINT64 EFI_MEMORY_RP = 0x2000;
constexpr UINT64 EFI_MEMORY_XP = 0x4000;
constexpr UINT64 EFI_MEMORY_NV = 0x8000;
constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr UINT64 EFI_MEMORY_RO = 0x20000;
constexpr UINT64 EFI_MEMORY_SP = 0x40000;
constexpr UINT64 EFI_MEMORY_CPU_CRYPTO = 0x80000;
constexpr UINT64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// Type ends at byte 4 and PhysicalStart needs 8-byte alignment, so four padding bytes lie between
// them. Walk a firmware memory map by the descriptor size it reports, which may exceed these 40
// bytes.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counts 4 KiB UEFI pages: 3 pages cover 12288 bytes.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
EFI_LAYOUT_SIZE(EFI_MEMORY_DESCRIPTOR, 40);
EFI_LAYOUT_OFFSET(EFI_MEMORY_DESCRIPTOR, PhysicalStart, 8);
EFI_LAYOUT_OFFSET(EFI_MEMORY_DESCRIPTOR, VirtualStart, 16);
EFI_LAYOUT_OFFSET(EFI_MEMORY_DESCRIPTOR, NumberOfPages, 24);
EFI_LAYOUT_OFFSET(EFI_MEMORY_DESCRIPTOR, Attribute, 32);
