// Timer events and the console's key event of the fake firmware, on a
// simulated clock: nothing really waits. WaitForEvent moves the clock to the
// first timer among its events that expires (a queued key is there at once),
// and Stall moves it by its duration.
#pragma once

#include <stdint.h>

#include "efi/uefi/boot_services.h"

namespace fake_firmware {

class firmware;

// A new clock at 0 and no events; the console input's WaitForKey becomes the
// key event. Called by the firmware's constructor.
void reset_events(firmware& fw);

// The services behind CreateEvent, SetTimer, WaitForEvent and CloseEvent
// (the firmware records each call and applies scripted statuses first).
// Only plain timers without a notification function can be created.
EFI_STATUS create_timer_event(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, EFI_EVENT* event);
EFI_STATUS set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time);
EFI_STATUS wait_for_event(UINTN count, EFI_EVENT* events, UINTN* index);
EFI_STATUS close_event(EFI_EVENT event);
void advance_clock(uint64_t hundred_nanoseconds);

// Time passed since the firmware started, in units of 100 ns.
uint64_t clock_now();
// Timer events created and not yet closed.
int open_timer_events();

}  // namespace fake_firmware
