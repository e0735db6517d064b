// Console output and the levelled log of the EFI stub.
#pragma once

#include <stdint.h>

#include "efi/uefi/types.h"

// Level markers that begin a levelled message: 0x01 and a digit.
#define EFI_LOG_ERROR "\001" "3"
#define EFI_LOG_WARNING "\001" "4"
#define EFI_LOG_INFO "\001" "6"
#define EFI_LOG_DEBUG "\001" "7"

// A levelled message is shown when its level is below this (7 by default,
// 4 with "quiet", 10 with "efi=debug").
extern int32_t log_threshold;

// Hands a NUL-terminated UTF-16 string to the firmware's ConOut.
EFI_STATUS console_write_wide(const CHAR16* text);
// Writes UTF-8 text as UTF-16 with a carriage return before every line feed;
// bytes that start no valid sequence are shown as Latin-1.
void console_write_utf8(const char* text);
// A status as the 32-bit argument that "%lx" takes. The image's EFI_STATUS is
// 32 bits already; the 64-bit one of native test builds keeps its error bit
// as bit 31, so a message shows 0x80000007 for EFI_DEVICE_ERROR in both.
constexpr uint32_t status_for_log(EFI_STATUS status) {
  return static_cast<uint32_t>(status) | (EFI_ERROR(status) ? 0x80000000u : 0u);
}

// Formats and shows a message of the form [marker] format, if its level
// passes log_threshold; levelled messages get the prefix "EFI stub: ".
void log_message(const char* message, ...);
