// EFI_PCI_IO_PROTOCOL: access to one PCI function.
#pragma once

#include "efi/uefi/memory.h"
#include "efi/uefi/types.h"

// Declares the table of calls through which a driver reaches one PCI function: its BARs, its
// configuration space, its DMA mappings and its attributes. Callers locate the interface by the
// GUID and pass the interface pointer back as This on each call. Widths, operations and function
// types are declared first because the table's members use them. The layout checks at the end hold
// with 4-byte pointers, so member order is part of the binary contract.
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

// The order encodes the size: the low two bits give the element size as a power of two, and the
// next bits choose normal, FIFO or fill. EfiPciIoWidthFifoUint32 is 6, and 6 & 3 = 2 means 4-byte
// elements. FIFO forms keep the device address fixed while the buffer advances; fill forms do the
// reverse.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  EfiPciIoWidthMaximum
};

// Directions are seen from the device: BusMasterRead means that the device reads system memory, so
// the CPU fills the buffer before mapping it.
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciIoOperationBusMasterRead,
  EfiPciIoOperationBusMasterWrite,
  EfiPciIoOperationBusMasterCommonBuffer,
  EfiPciIoOperationMaximum
};

enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
  EfiPciIoAttributeOperationMaximum
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_WIDTH) == 4 &&
                  sizeof(EFI_PCI_IO_PROTOCOL_OPERATION) == 4 &&
                  sizeof(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION) == 4,
              "UEFI enumerations are 32 bits");

constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IO = 0x0100;
constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY = 0x0200;
constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_BUS_MASTER = 0x0400;

// Declared early because the function types below take a pointer to it before its members are
// known.
struct EFI_PCI_IO_PROTOCOL;

// Repeats a read until the value masked with Mask equals Value or the delay runs out. Delay is in
// units of 100 ns, so 10 means 1 microsecond.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(
    EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
    UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64* Result);
// Count is in elements of Width, not bytes: a Count of 3 with EfiPciIoWidthUint32 moves 12 bytes,
// and Buffer must hold them.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL* This,
                                                       EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT8 BarIndex, UINT64 Offset,
                                                       UINTN Count, VOID* Buffer);
// Configuration space belongs to the function itself, so there is no BarIndex, and Offset is only
// 32 bits.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL* This,
                                                       EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count,
                                                       VOID* Buffer);

// Embedded by value in the protocol, so each pair takes two consecutive pointer slots there; Read
// must stay first.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_STATUS(EFIAPI* CopyMem)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                              UINT8 DestBarIndex, UINT64 DestOffset, UINT8 SrcBarIndex,
                              UINT64 SrcOffset, UINTN Count);
  // NumberOfBytes is read and written: the firmware may map less than was asked, so check it on
  // return. Keep Mapping, since Unmap needs it to end the transfer.
  EFI_STATUS(EFIAPI* Map)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_OPERATION Operation,
                          VOID* HostAddress, UINTN* NumberOfBytes,
                          EFI_PHYSICAL_ADDRESS* DeviceAddress, VOID** Mapping);
  EFI_STATUS(EFIAPI* Unmap)(EFI_PCI_IO_PROTOCOL* This, VOID* Mapping);
  EFI_STATUS(EFIAPI* AllocateBuffer)(EFI_PCI_IO_PROTOCOL* This, EFI_ALLOCATE_TYPE Type,
                                     EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                     VOID** HostAddress, UINT64 Attributes);
  // Pages must match the count given to AllocateBuffer, because the size is not looked up from the
  // address.
  EFI_STATUS(EFIAPI* FreeBuffer)(EFI_PCI_IO_PROTOCOL* This, UINTN Pages, VOID* HostAddress);
  EFI_STATUS(EFIAPI* Flush)(EFI_PCI_IO_PROTOCOL* This);
  EFI_STATUS(EFIAPI* GetLocation)(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber,
                                  UINTN* BusNumber, UINTN* DeviceNumber,
                                  UINTN* FunctionNumber);
  EFI_STATUS(EFIAPI* Attributes)(EFI_PCI_IO_PROTOCOL* This,
                                 EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                 UINT64 Attributes, UINT64* Result);
  EFI_STATUS(EFIAPI* GetBarAttributes)(EFI_PCI_IO_PROTOCOL* This, UINT8 BarIndex,
                                       UINT64* Supports, VOID** Resources);
  EFI_STATUS(EFIAPI* SetBarAttributes)(EFI_PCI_IO_PROTOCOL* This, UINT64 Attributes,
                                       UINT8 BarIndex, UINT64* Offset, UINT64* Length);
  // Eighteen 4-byte pointers precede this member, ending at byte 72, which is already 8-byte
  // aligned, so no padding is needed.
  UINT64 RomSize;
  VOID* RomImage;
};
EFI_LAYOUT_SIZE(EFI_PCI_IO_PROTOCOL, 88);
EFI_LAYOUT_OFFSET(EFI_PCI_IO_PROTOCOL, Mem, 8);
EFI_LAYOUT_OFFSET(EFI_PCI_IO_PROTOCOL, Io, 16);
EFI_LAYOUT_OFFSET(EFI_PCI_IO_PROTOCOL, Pci, 24);
EFI_LAYOUT_OFFSET(EFI_PCI_IO_PROTOCOL, CopyMem, 32);
EFI_LAYOUT_OFFSET(EFI_PCI_IO_PROTOCOL, Map, 36);
EFI_LAYOUT_OFFSET(EFI_PCI_IO_PROTOCOL, Flush, 52);
EFI_LAYOUT_OFFSET(EFI_PCI_IO_PROTOCOL, GetLocation, 56);
EFI_LAYOUT_OFFSET(EFI_PCI_IO_PROTOCOL, Attributes, 60);
EFI_LAYOUT_OFFSET(EFI_PCI_IO_PROTOCOL, SetBarAttributes, 68);
EFI_LAYOUT_OFFSET(EFI_PCI_IO_PROTOCOL, RomSize, 72);
EFI_LAYOUT_OFFSET(EFI_PCI_IO_PROTOCOL, RomImage, 80);
