// The TCG2 protocol's event logs for one test: GetEventLog answers per log
// format with a status, a location and a last entry.
#pragma once

#include <stdint.h>

#include "fake_firmware.h"

namespace fake_firmware {

struct event_log_answer {
  EFI_STATUS status = EFI_INVALID_PARAMETER;  // a format that the firmware does not offer
  uint64_t location = 0;
  uint64_t last_entry = 0;
};

// Installs the fake's TCG2 protocol and answers its GetEventLog from this
// object while it lives. One at a time.
class tcg2_event_logs {
 public:
  explicit tcg2_event_logs(firmware& firmware);
  ~tcg2_event_logs();
  tcg2_event_logs(const tcg2_event_logs&) = delete;
  tcg2_event_logs& operator=(const tcg2_event_logs&) = delete;

  event_log_answer tcg_1_2;  // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
  event_log_answer tcg_2;    // EFI_TCG2_EVENT_LOG_FORMAT_TCG_2
  EFI_TCG2_PROTOCOL* protocol;
};

}  // namespace fake_firmware
