// EFI_RUNTIME_SERVICES: every member in the order of the UEFI specification.
#pragma once

#include "efi/uefi/memory.h"
#include "efi/uefi/types.h"

// Lays out the table of firmware calls that can outlive boot services: clock, virtual mapping,
// variables, reset and capsules. The firmware fills in the table, and callers reach each service
// by its position, so members may not be reordered. Records such as EFI_TIME and
// EFI_CAPSULE_HEADER are passed by pointer and need exact layouts too. The offset checks hold with
// 4-byte pointers.
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Fills byte 7, so that Nanosecond starts at its aligned offset of 8.
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Offset in minutes from -1440 to 1440, or 0x7ff when the time zone is unspecified; check for
  // that value before doing arithmetic.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
EFI_LAYOUT_SIZE(EFI_TIME, 16);
EFI_LAYOUT_OFFSET(EFI_TIME, Nanosecond, 8);
EFI_LAYOUT_OFFSET(EFI_TIME, TimeZone, 12);
EFI_LAYOUT_OFFSET(EFI_TIME, Daylight, 14);

// Two 4-byte members and one byte give 9; tail padding brings the size to 12.
struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};
EFI_LAYOUT_SIZE(EFI_TIME_CAPABILITIES, 12);

enum EFI_RESET_TYPE : UINT32 {
  EfiResetCold,
  EfiResetWarm,
  EfiResetShutdown,
  EfiResetPlatformSpecific
};
static_assert(sizeof(EFI_RESET_TYPE) == 4, "UEFI enumerations are 32 bits");

// HeaderSize may exceed these 28 bytes, so the payload is found at HeaderSize, not at sizeof.
// CapsuleImageSize includes the header.
struct EFI_CAPSULE_HEADER {
  EFI_GUID CapsuleGuid;
  UINT32 HeaderSize;
  UINT32 Flags;
  UINT32 CapsuleImageSize;
};
EFI_LAYOUT_SIZE(EFI_CAPSULE_HEADER, 28);

// Variable attributes.
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x01;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x02;
// Must be combined with EFI_VARIABLE_BOOTSERVICE_ACCESS; runtime access alone is rejected.
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x04;
constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x08;
constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;
constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x40;

// Lets ConvertPointer accept a null pointer, which otherwise is an error.
constexpr UINTN EFI_OPTIONAL_PTR = 0x1;  // ConvertPointer disposition

// The header takes 24 bytes and the fourteen pointers 56, which gives 80.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;

  // Time
  EFI_STATUS(EFIAPI* GetTime)(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities);
  EFI_STATUS(EFIAPI* SetTime)(EFI_TIME* Time);
  EFI_STATUS(EFIAPI* GetWakeupTime)(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time);
  EFI_STATUS(EFIAPI* SetWakeupTime)(BOOLEAN Enable, EFI_TIME* Time);

  // Virtual memory
  EFI_STATUS(EFIAPI* SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                           UINT32 DescriptorVersion,
                                           EFI_MEMORY_DESCRIPTOR* VirtualMap);
  // Usable only while the firmware is switching to the map given to SetVirtualAddressMap; it
  // rewrites the pointer that Address refers to.
  EFI_STATUS(EFIAPI* ConvertPointer)(UINTN DebugDisposition, VOID** Address);

  // Variables
  EFI_STATUS(EFIAPI* GetVariable)(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                  UINT32* Attributes, UINTN* DataSize, VOID* Data);
  // Start with an empty name, then pass each returned name and GUID back unchanged to get the
  // next. VariableNameSize is in bytes and must be reset to the buffer's capacity before each
  // call, because the firmware overwrites it.
  EFI_STATUS(EFIAPI* GetNextVariableName)(UINTN* VariableNameSize, CHAR16* VariableName,
                                          EFI_GUID* VendorGuid);
  // A DataSize of 0 deletes the variable, unless EFI_VARIABLE_APPEND_WRITE is set, when it changes
  // nothing.
  EFI_STATUS(EFIAPI* SetVariable)(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                  UINT32 Attributes, UINTN DataSize, VOID* Data);

  // Miscellaneous
  EFI_STATUS(EFIAPI* GetNextHighMonotonicCount)(UINT32* HighCount);
  // Returns no status because control does not come back to the caller.
  VOID(EFIAPI* ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                            VOID* ResetData);

  // Capsules
  EFI_STATUS(EFIAPI* UpdateCapsule)(EFI_CAPSULE_HEADER** CapsuleHeaderArray,
                                    UINTN CapsuleCount,
                                    EFI_PHYSICAL_ADDRESS ScatterGatherList);
  EFI_STATUS(EFIAPI* QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER** CapsuleHeaderArray,
                                               UINTN CapsuleCount,
                                               UINT64* MaximumCapsuleSize,
                                               EFI_RESET_TYPE* ResetType);

  // Variable information
  EFI_STATUS(EFIAPI* QueryVariableInfo)(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                        UINT64* RemainingVariableStorageSize,
                                        UINT64* MaximumVariableSize);
};
EFI_LAYOUT_SIZE(EFI_RUNTIME_SERVICES, 80);
EFI_LAYOUT_OFFSET(EFI_RUNTIME_SERVICES, GetTime, 24);
EFI_LAYOUT_OFFSET(EFI_RUNTIME_SERVICES, SetVirtualAddressMap, 40);
EFI_LAYOUT_OFFSET(EFI_RUNTIME_SERVICES, ConvertPointer, 44);
EFI_LAYOUT_OFFSET(EFI_RUNTIME_SERVICES, GetVariable, 48);
EFI_LAYOUT_OFFSET(EFI_RUNTIME_SERVICES, GetNextVariableName, 52);
EFI_LAYOUT_OFFSET(EFI_RUNTIME_SERVICES, SetVariable, 56);
EFI_LAYOUT_OFFSET(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount, 60);
EFI_LAYOUT_OFFSET(EFI_RUNTIME_SERVICES, ResetSystem, 64);
EFI_LAYOUT_OFFSET(EFI_RUNTIME_SERVICES, UpdateCapsule, 68);
EFI_LAYOUT_OFFSET(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities, 72);
EFI_LAYOUT_OFFSET(EFI_RUNTIME_SERVICES, QueryVariableInfo, 76);
