/*
 * Answers the TCG2 protocol's GetEventLog from the one living tcg2_event_logs, which the function
 * reaches through active_logs. The object must therefore outlive the calls. A status scripted in
 * the firmware comes before the object's own answers.
 */
#include "fake_tcg2_log.h"

#include <stdexcept>

namespace fake_firmware {

namespace {
tcg2_event_logs* active_logs = nullptr;

EFI_STATUS EFIAPI GetEventLog(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                              EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry,
                              BOOLEAN* truncated) {
  EFI_STATUS status;
  if (firmware::current().record_scripted(
          "GetEventLog",
          {value_of(self), format, value_of(location), value_of(last_entry), value_of(truncated)},
          &status)) {
    return status;
  }
  const event_log_answer* answer = nullptr;
  if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
    answer = &active_logs->tcg_1_2;
  } else if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
    answer = &active_logs->tcg_2;
  }
  // An unknown format has left answer null and is refused like a missing output pointer.
  if (answer == nullptr || location == nullptr || last_entry == nullptr || truncated == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // On a failure status the caller's outputs stay untouched.
  if (answer->status == EFI_SUCCESS) {
    *location = answer->location;
    *last_entry = answer->last_entry;
    *truncated = 0;
  }
  return answer->status;
}
}  // namespace

tcg2_event_logs::tcg2_event_logs(firmware& firmware) {
  // Throwing before the assignment keeps the first object active, since a constructor that throws
  // runs no destructor.
  if (active_logs != nullptr) {
    throw std::logic_error("one event-log script at a time");
  }
  active_logs = this;
  protocol = firmware.install_tcg2();
  protocol->GetEventLog = GetEventLog;
}

tcg2_event_logs::~tcg2_event_logs() { active_logs = nullptr; }

}  // namespace fake_firmware
