#include "efi/key_wait.h"

#include "efi/uefi/system_table.h"

EFI_STATUS await_key_or_timeout(uint32_t timeout_microseconds, EFI_INPUT_KEY* key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* input = firmware_system_table->ConIn;
  if (input == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_BOOT_SERVICES* boot_services = firmware_system_table->BootServices;
  EFI_EVENT timer = nullptr;
  // A plain timer: no notification function, so the task priority is unused.
  EFI_STATUS status = boot_services->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS) {
    return status;
  }
  // SetTimer counts in units of 100 ns.
  status = boot_services->SetTimer(timer, TimerRelative, uint64_t{timeout_microseconds} * 10);
  if (status == EFI_SUCCESS) {
    // The position decides the result below: index 0 is the key, 1 the timer.
    EFI_EVENT events[2] = {input->WaitForKey, timer};
    UINTN index = 0;
    status = boot_services->WaitForEvent(2, events, &index);
    if (status == EFI_SUCCESS) {
      status = index == 0 ? input->ReadKeyStroke(input, key) : EFI_TIMEOUT;
    }
  }
  // Reached on success, timeout and failure alike once the event exists, so no call leaves a timer
  // behind.
  boot_services->CloseEvent(timer);
  return status;
}
