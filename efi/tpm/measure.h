// Measurements of buffers into a TPM PCR as tagged events, through the
// firmware's EFI_TCG2_PROTOCOL.
#pragma once

#include <stdint.h>

#include "efi/uefi/types.h"

// A row of tagged_event_descriptor: what one kind of measurement logs.
struct tagged_event_row {
  uint32_t pcr;
  uint32_t event_id;
  uint32_t text_size;  // the terminating NUL included
  char text[52];
};
static_assert(sizeof(tagged_event_row) == 64, "tagged_event_row layout");

constexpr uint32_t TAGGED_EVENT_INITRD = 0;
constexpr uint32_t TAGGED_EVENT_LOAD_OPTIONS = 1;
constexpr uint32_t TAGGED_EVENT_COUNT = 2;

extern const tagged_event_row tagged_event_descriptor[TAGGED_EVENT_COUNT];

// Hashes size bytes at data into the row's PCR and logs its tagged event.
// EFI_UNSUPPORTED (silently) without a TCG2 protocol; a firmware failure is
// reported as a warning and returned.
EFI_STATUS tpm_log_tagged_data(const void* data, uint32_t size, uint32_t index);
