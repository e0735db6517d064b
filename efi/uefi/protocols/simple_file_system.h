// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL: volumes and files.
#pragma once

#include "efi/uefi/runtime_services.h"
#include "efi/uefi/types.h"

// Describes how files are reached through the firmware. OpenVolume on a file system yields the
// root directory as an EFI_FILE_PROTOCOL, and Open on that handle yields further handles of the
// same type, each to be released with Close. GetInfo with EFI_FILE_INFO_ID fills an EFI_FILE_INFO,
// whose length varies with the name. The layout checks hold with 4-byte pointers.
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

constexpr UINT64 EFI_FILE_MODE_READ = 0x1;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x2;
// Valid only together with both read and write; the Attributes argument of Open matters just for a
// file being created.
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

constexpr UINT64 EFI_FILE_READ_ONLY = 0x01;
constexpr UINT64 EFI_FILE_HIDDEN = 0x02;
constexpr UINT64 EFI_FILE_SYSTEM = 0x04;
constexpr UINT64 EFI_FILE_RESERVED = 0x08;
constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;
constexpr UINT64 EFI_FILE_ARCHIVE = 0x20;

// Carries one asynchronous request of the Ex calls; it and its Buffer must stay valid until Event
// is signalled, when Status and BufferSize hold the outcome.
struct EFI_FILE_IO_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINTN BufferSize;
  VOID* Buffer;
};
EFI_LAYOUT_SIZE(EFI_FILE_IO_TOKEN, 16);

struct EFI_FILE_INFO {
  // Bytes of this whole record, name included, unlike FileSize, which is the length of the file's
  // contents.
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  // Placeholder for a null-terminated name that runs past the structure. For "a.efi" the name
  // takes 6 units or 12 bytes, so the record is 80 + 12 = 92 bytes.
  CHAR16 FileName[1];
};
EFI_LAYOUT_OFFSET(EFI_FILE_INFO, FileSize, 8);
EFI_LAYOUT_OFFSET(EFI_FILE_INFO, PhysicalSize, 16);
EFI_LAYOUT_OFFSET(EFI_FILE_INFO, CreateTime, 24);
EFI_LAYOUT_OFFSET(EFI_FILE_INFO, LastAccessTime, 40);
EFI_LAYOUT_OFFSET(EFI_FILE_INFO, ModificationTime, 56);
EFI_LAYOUT_OFFSET(EFI_FILE_INFO, Attribute, 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80, "EFI_FILE_INFO FileName offset");

// The fixed head of EFI_FILE_INFO before its FileName: sizes of file
// information are this plus the name's bytes. sizeof(EFI_FILE_INFO) is 88,
// with one name unit and tail padding, and is no such size.
constexpr UINTN SIZE_OF_EFI_FILE_INFO = offsetof(EFI_FILE_INFO, FileName);

// Revision takes 8 bytes and the ten original calls 40, which puts OpenEx at 48. Check Revision
// before using the four Ex members, since an older table ends before them.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* Open)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle,
                           CHAR16* FileName, UINT64 OpenMode, UINT64 Attributes);
  EFI_STATUS(EFIAPI* Close)(EFI_FILE_PROTOCOL* This);
  // Closes the handle even when the deletion fails, so This must not be used or closed afterwards.
  EFI_STATUS(EFIAPI* Delete)(EFI_FILE_PROTOCOL* This);
  // BufferSize holds the capacity on entry and the bytes read on return; for a file, success with
  // 0 means its end was reached.
  EFI_STATUS(EFIAPI* Read)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* Write)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* GetPosition)(EFI_FILE_PROTOCOL* This, UINT64* Position);
  EFI_STATUS(EFIAPI* SetPosition)(EFI_FILE_PROTOCOL* This, UINT64 Position);
  // When the buffer is too small, BufferSize returns the size needed, so a caller can ask,
  // allocate and call again.
  EFI_STATUS(EFIAPI* GetInfo)(EFI_FILE_PROTOCOL* This, EFI_GUID* InformationType,
                              UINTN* BufferSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* SetInfo)(EFI_FILE_PROTOCOL* This, EFI_GUID* InformationType,
                              UINTN BufferSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* Flush)(EFI_FILE_PROTOCOL* This);
  // Revision 2
  EFI_STATUS(EFIAPI* OpenEx)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle,
                             CHAR16* FileName, UINT64 OpenMode, UINT64 Attributes,
                             EFI_FILE_IO_TOKEN* Token);
  EFI_STATUS(EFIAPI* ReadEx)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
  EFI_STATUS(EFIAPI* WriteEx)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
  EFI_STATUS(EFIAPI* FlushEx)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
};
EFI_LAYOUT_SIZE(EFI_FILE_PROTOCOL, 64);
EFI_LAYOUT_OFFSET(EFI_FILE_PROTOCOL, Open, 8);
EFI_LAYOUT_OFFSET(EFI_FILE_PROTOCOL, Close, 12);
EFI_LAYOUT_OFFSET(EFI_FILE_PROTOCOL, Read, 20);
EFI_LAYOUT_OFFSET(EFI_FILE_PROTOCOL, SetPosition, 32);
EFI_LAYOUT_OFFSET(EFI_FILE_PROTOCOL, GetInfo, 36);
EFI_LAYOUT_OFFSET(EFI_FILE_PROTOCOL, Flush, 44);
EFI_LAYOUT_OFFSET(EFI_FILE_PROTOCOL, OpenEx, 48);
EFI_LAYOUT_OFFSET(EFI_FILE_PROTOCOL, FlushEx, 60);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This,
                                 EFI_FILE_PROTOCOL** Root);
};
EFI_LAYOUT_SIZE(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, 16);
EFI_LAYOUT_OFFSET(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume, 8);
