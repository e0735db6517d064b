// EFI_SYSTEM_TABLE and its configuration table entries, and the stub's pointer
// to the firmware's table.
#pragma once

#include "efi/uefi/boot_services.h"
#include "efi/uefi/runtime_services.h"
#include "efi/uefi/types.h"

// Describes the root table from which the rest of the firmware is reached: consoles, boot
// services, runtime services and an array of configuration tables found by GUID. The console
// protocols are used only as pointers here, so declarations without members suffice. The stub
// keeps the table it was given in one shared pointer, which must be set before any firmware call.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// Stored little-endian, so the low byte 0x49 comes first in memory as "I".
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"

// Search the array by VendorGuid over NumberOfTableEntries entries; there is no terminating entry.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID* VendorTable;
};
EFI_LAYOUT_SIZE(EFI_CONFIGURATION_TABLE, 20);
EFI_LAYOUT_OFFSET(EFI_CONFIGURATION_TABLE, VendorTable, 16);

// A 24-byte header and twelve 4-byte members give 72 bytes.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
EFI_LAYOUT_SIZE(EFI_SYSTEM_TABLE, 72);
EFI_LAYOUT_OFFSET(EFI_SYSTEM_TABLE, FirmwareVendor, 24);
EFI_LAYOUT_OFFSET(EFI_SYSTEM_TABLE, FirmwareRevision, 28);
EFI_LAYOUT_OFFSET(EFI_SYSTEM_TABLE, ConsoleInHandle, 32);
EFI_LAYOUT_OFFSET(EFI_SYSTEM_TABLE, ConIn, 36);
EFI_LAYOUT_OFFSET(EFI_SYSTEM_TABLE, ConsoleOutHandle, 40);
EFI_LAYOUT_OFFSET(EFI_SYSTEM_TABLE, ConOut, 44);
EFI_LAYOUT_OFFSET(EFI_SYSTEM_TABLE, StandardErrorHandle, 48);
EFI_LAYOUT_OFFSET(EFI_SYSTEM_TABLE, StdErr, 52);
EFI_LAYOUT_OFFSET(EFI_SYSTEM_TABLE, RuntimeServices, 56);
EFI_LAYOUT_OFFSET(EFI_SYSTEM_TABLE, BootServices, 60);
EFI_LAYOUT_OFFSET(EFI_SYSTEM_TABLE, NumberOfTableEntries, 64);
EFI_LAYOUT_OFFSET(EFI_SYSTEM_TABLE, ConfigurationTable, 68);

// Configuration tables that the firmware publishes and the stub reads.
constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = {
    0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};
// Serves as the VendorGuid argument of the variable services rather than as the key of a
// configuration table.
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

struct EFI_RT_PROPERTIES_TABLE {
  UINT16 Version;
  UINT16 Length;
  UINT32 RuntimeServicesSupported;
};
EFI_LAYOUT_SIZE(EFI_RT_PROPERTIES_TABLE, 8);
// Bit 7 of RuntimeServicesSupported; when it is clear, SetVirtualAddressMap is not available after
// boot services end.
constexpr UINT32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;

// The firmware's system table as the entry received it; every firmware call of
// the stub goes through it.
extern EFI_SYSTEM_TABLE* firmware_system_table;
