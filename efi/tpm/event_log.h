// The firmware's TPM event log, copied into a configuration table for the
// kernel. Failures only report.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/uefi/types.h"

// tpm_event_log_table_guid: b7799cb0-eca2-4943-9667-1fae07b747fa.
constexpr EFI_GUID tpm_event_log_table_guid = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// The table handed to the kernel, in EfiACPIReclaimMemory pool of
// log_size + 12 bytes: this head, the copied log, then 3 zero bytes.
struct __attribute__((packed)) tpm_event_log_table {
  uint32_t log_size;           // bytes of log that follow the head
  uint32_t final_events_size;  // bytes of events in the final-events table (format 2)
  uint8_t log_format;          // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2
  uint8_t log[];
};
static_assert(sizeof(tpm_event_log_table) == 9 && offsetof(tpm_event_log_table, log) == 9,
              "tpm_event_log_table layout");
constexpr uint32_t TPM_EVENT_LOG_TABLE_EXTRA = 12;  // the head and the 3 zero bytes

void publish_tpm_event_log();
