// UEFI base types, status codes, GUIDs and the table header, as UEFI defines
// them for 32-bit ARM: UINTN and pointers are 4 bytes, UINT64 is 8-aligned,
// calls follow plain AAPCS.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The UEFI calling convention of 32-bit ARM is the ordinary AAPCS one, so no
// attribute is needed; the host test builds talk only to the fake firmware,
// which is compiled with the same convention.
#define EFIAPI

// Layout checks for structures that cross to the firmware: they hold for
// 32-bit ARM (the image and the tests run under qemu-arm). A native host build
// of the tests has other pointer sizes and skips them.
#if defined(__arm__)
#define EFI_ARM32_LAYOUT 1
#define EFI_LAYOUT_SIZE(type, size) static_assert(sizeof(type) == (size), #type " size")
#define EFI_LAYOUT_OFFSET(type, member, offset) \
  static_assert(offsetof(type, member) == (offset), #type "." #member " offset")
#else
#define EFI_ARM32_LAYOUT 0
#define EFI_LAYOUT_SIZE(type, size) static_assert(true, "")
#define EFI_LAYOUT_OFFSET(type, member, offset) static_assert(true, "")
#endif

// The EFI stub runs before the image's address table is fixed up and before
// BSS exists: a zero-initialised variable of the stub must live in .data.
#define EFI_STUB_DATA __attribute__((section(".data")))

typedef uint8_t BOOLEAN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef intptr_t INTN;
typedef uintptr_t UINTN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

static_assert(sizeof(BOOLEAN) == 1 && sizeof(CHAR16) == 2, "UEFI base type sizes");
#if EFI_ARM32_LAYOUT
static_assert(sizeof(UINTN) == 4 && sizeof(VOID*) == 4 && alignof(UINT64) == 8,
              "32-bit ARM: 4-byte pointers, 8-aligned UINT64");
static_assert(sizeof(int) == 4 && sizeof(long) == 4, "32-bit ARM integer sizes");
#endif

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
EFI_LAYOUT_SIZE(EFI_GUID, 16);
EFI_LAYOUT_OFFSET(EFI_GUID, Data2, 4);
EFI_LAYOUT_OFFSET(EFI_GUID, Data3, 6);
EFI_LAYOUT_OFFSET(EFI_GUID, Data4, 8);

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
EFI_LAYOUT_SIZE(EFI_TABLE_HEADER, 24);
EFI_LAYOUT_OFFSET(EFI_TABLE_HEADER, Revision, 8);
EFI_LAYOUT_OFFSET(EFI_TABLE_HEADER, HeaderSize, 12);
EFI_LAYOUT_OFFSET(EFI_TABLE_HEADER, CRC32, 16);
EFI_LAYOUT_OFFSET(EFI_TABLE_HEADER, Reserved, 20);

// Status codes: errors have the top bit of UINTN set, warnings do not.
constexpr EFI_STATUS EFI_ERROR_BIT = EFI_STATUS(1) << (sizeof(EFI_STATUS) * 8 - 1);
constexpr EFI_STATUS efi_error_code(EFI_STATUS code) { return EFI_ERROR_BIT | code; }
constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error_code(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = efi_error_code(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error_code(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = efi_error_code(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = efi_error_code(5);
constexpr EFI_STATUS EFI_NOT_READY = efi_error_code(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = efi_error_code(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = efi_error_code(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error_code(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = efi_error_code(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = efi_error_code(11);
constexpr EFI_STATUS EFI_NO_MEDIA = efi_error_code(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = efi_error_code(13);
constexpr EFI_STATUS EFI_NOT_FOUND = efi_error_code(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = efi_error_code(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = efi_error_code(16);
constexpr EFI_STATUS EFI_NO_MAPPING = efi_error_code(17);
constexpr EFI_STATUS EFI_TIMEOUT = efi_error_code(18);
constexpr EFI_STATUS EFI_NOT_STARTED = efi_error_code(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = efi_error_code(20);
constexpr EFI_STATUS EFI_ABORTED = efi_error_code(21);
constexpr EFI_STATUS EFI_ICMP_ERROR = efi_error_code(22);
constexpr EFI_STATUS EFI_TFTP_ERROR = efi_error_code(23);
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = efi_error_code(24);
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = efi_error_code(25);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = efi_error_code(26);
constexpr EFI_STATUS EFI_CRC_ERROR = efi_error_code(27);
constexpr EFI_STATUS EFI_END_OF_MEDIA = efi_error_code(28);
constexpr EFI_STATUS EFI_END_OF_FILE = efi_error_code(31);
constexpr EFI_STATUS EFI_INVALID_LANGUAGE = efi_error_code(32);
constexpr EFI_STATUS EFI_COMPROMISED_DATA = efi_error_code(33);
constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = efi_error_code(34);
constexpr EFI_STATUS EFI_HTTP_ERROR = efi_error_code(35);

constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

constexpr UINTN EFI_PAGE_SIZE = 4096;
constexpr UINTN EFI_PAGE_SHIFT = 12;
