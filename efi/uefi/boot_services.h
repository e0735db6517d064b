// EFI_BOOT_SERVICES: every member in the order of the UEFI specification.
#pragma once

#include "efi/uefi/memory.h"
#include "efi/uefi/types.h"

struct EFI_DEVICE_PATH_PROTOCOL;

constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;  // "BOOTSERV"

constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// Event types of CreateEvent.
constexpr UINT32 EVT_TIMER = 0x80000000u;
constexpr UINT32 EVT_RUNTIME = 0x40000000u;
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;
constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201u;
constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202u;

enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };
static_assert(sizeof(EFI_TIMER_DELAY) == 4 && sizeof(EFI_INTERFACE_TYPE) == 4 &&
                  sizeof(EFI_LOCATE_SEARCH_TYPE) == 4,
              "UEFI enumerations are 32 bits");

// Attributes of OpenProtocol.
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};
EFI_LAYOUT_SIZE(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, 16);
EFI_LAYOUT_OFFSET(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, Attributes, 8);
EFI_LAYOUT_OFFSET(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, OpenCount, 12);

typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;

  // Task priority
  EFI_TPL(EFIAPI* RaiseTPL)(EFI_TPL NewTpl);
  VOID(EFIAPI* RestoreTPL)(EFI_TPL OldTpl);

  // Memory
  EFI_STATUS(EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                    UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
  EFI_STATUS(EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_STATUS(EFIAPI* GetMemoryMap)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap,
                                   UINTN* MapKey, UINTN* DescriptorSize,
                                   UINT32* DescriptorVersion);
  EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
  EFI_STATUS(EFIAPI* FreePool)(VOID* Buffer);

  // Events and timers
  EFI_STATUS(EFIAPI* CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl,
                                  EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                  EFI_EVENT* Event);
  EFI_STATUS(EFIAPI* SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  EFI_STATUS(EFIAPI* WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
  EFI_STATUS(EFIAPI* SignalEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI* CheckEvent)(EFI_EVENT Event);

  // Protocol handlers
  EFI_STATUS(EFIAPI* InstallProtocolInterface)(EFI_HANDLE* Handle, EFI_GUID* Protocol,
                                               EFI_INTERFACE_TYPE InterfaceType,
                                               VOID* Interface);
  EFI_STATUS(EFIAPI* ReinstallProtocolInterface)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                                 VOID* OldInterface, VOID* NewInterface);
  EFI_STATUS(EFIAPI* UninstallProtocolInterface)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                                 VOID* Interface);
  EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface);
  VOID* Reserved;
  EFI_STATUS(EFIAPI* RegisterProtocolNotify)(EFI_GUID* Protocol, EFI_EVENT Event,
                                             VOID** Registration);
  EFI_STATUS(EFIAPI* LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol,
                                   VOID* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer);
  EFI_STATUS(EFIAPI* LocateDevicePath)(EFI_GUID* Protocol,
                                       EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                       EFI_HANDLE* Device);
  EFI_STATUS(EFIAPI* InstallConfigurationTable)(EFI_GUID* Guid, VOID* Table);

  // Images
  EFI_STATUS(EFIAPI* LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* SourceBuffer,
                                UINTN SourceSize, EFI_HANDLE* ImageHandle);
  EFI_STATUS(EFIAPI* StartImage)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize,
                                 CHAR16** ExitData);
  EFI_STATUS(EFIAPI* Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                           CHAR16* ExitData);
  EFI_STATUS(EFIAPI* UnloadImage)(EFI_HANDLE ImageHandle);
  EFI_STATUS(EFIAPI* ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);

  // Miscellaneous
  EFI_STATUS(EFIAPI* GetNextMonotonicCount)(UINT64* Count);
  EFI_STATUS(EFIAPI* Stall)(UINTN Microseconds);
  EFI_STATUS(EFIAPI* SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                       CHAR16* WatchdogData);

  // Driver support
  EFI_STATUS(EFIAPI* ConnectController)(EFI_HANDLE ControllerHandle,
                                        EFI_HANDLE* DriverImageHandle,
                                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath,
                                        BOOLEAN Recursive);
  EFI_STATUS(EFIAPI* DisconnectController)(EFI_HANDLE ControllerHandle,
                                           EFI_HANDLE DriverImageHandle,
                                           EFI_HANDLE ChildHandle);

  // Open and close protocol
  EFI_STATUS(EFIAPI* OpenProtocol)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface,
                                   EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                                   UINT32 Attributes);
  EFI_STATUS(EFIAPI* CloseProtocol)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                    EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
  EFI_STATUS(EFIAPI* OpenProtocolInformation)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                              EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer,
                                              UINTN* EntryCount);

  // Library
  EFI_STATUS(EFIAPI* ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer,
                                         UINTN* ProtocolBufferCount);
  EFI_STATUS(EFIAPI* LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                         EFI_GUID* Protocol, VOID* SearchKey,
                                         UINTN* NoHandles, EFI_HANDLE** Buffer);
  EFI_STATUS(EFIAPI* LocateProtocol)(EFI_GUID* Protocol, VOID* Registration,
                                     VOID** Interface);
  EFI_STATUS(EFIAPI* InstallMultipleProtocolInterfaces)(EFI_HANDLE* Handle, ...);
  EFI_STATUS(EFIAPI* UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);

  // CRC
  EFI_STATUS(EFIAPI* CalculateCrc32)(VOID* Data, UINTN DataSize, UINT32* Crc32);

  // Memory utilities
  VOID(EFIAPI* CopyMem)(VOID* Destination, VOID* Source, UINTN Length);
  VOID(EFIAPI* SetMem)(VOID* Buffer, UINTN Size, UINT8 Value);
  EFI_STATUS(EFIAPI* CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl,
                                    EFI_EVENT_NOTIFY NotifyFunction,
                                    const VOID* NotifyContext, const EFI_GUID* EventGroup,
                                    EFI_EVENT* Event);
};
EFI_LAYOUT_SIZE(EFI_BOOT_SERVICES, 200);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, RaiseTPL, 24);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, AllocatePages, 32);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, GetMemoryMap, 40);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, AllocatePool, 44);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, FreePool, 48);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, CreateEvent, 52);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, CheckEvent, 72);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, InstallProtocolInterface, 76);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, HandleProtocol, 88);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, Reserved, 92);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, LocateHandle, 100);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, LocateDevicePath, 104);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, InstallConfigurationTable, 108);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, LoadImage, 112);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, ExitBootServices, 128);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, Stall, 136);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, ConnectController, 144);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, DisconnectController, 148);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, OpenProtocol, 152);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, OpenProtocolInformation, 160);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, ProtocolsPerHandle, 164);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, LocateHandleBuffer, 168);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, LocateProtocol, 172);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, CalculateCrc32, 184);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, CopyMem, 188);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, SetMem, 192);
EFI_LAYOUT_OFFSET(EFI_BOOT_SERVICES, CreateEventEx, 196);
