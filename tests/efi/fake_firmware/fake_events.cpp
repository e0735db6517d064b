/*
 * Simulated timers and the key event behind the fake firmware's event services. All state sits in
 * one event_space, and reset_events ties it to a firmware before the other functions are of use.
 * set_timer sets deadlines against the simulated clock; advance_clock and wait_for_event move that
 * clock forward and then run expire_timers, which turns deadlines that have come into signals for
 * wait_for_event to take.
 */
#include "fake_events.h"

#include <algorithm>
#include <deque>
#include <stdexcept>

#include "fake_firmware.h"

namespace fake_firmware {

namespace {

enum class event_kind { key, timer };

struct fake_event {
  event_kind kind;
  bool open = true;
  bool armed = false;
  bool signalled = false;
  uint64_t deadline = 0;
  uint64_t period = 0;  // 0 for a one-shot timer
};

struct event_space {
  firmware* owner = nullptr;
  uint64_t now = 0;
  std::deque<fake_event> events;  // stable addresses: an EFI_EVENT points into it
};

event_space space;

// Compares addresses and never dereferences the handle, so a made-up or closed one gives null.
fake_event* find_event(EFI_EVENT event) {
  for (fake_event& candidate : space.events) {
    if (&candidate == event && candidate.open) {
      return &candidate;
    }
  }
  return nullptr;
}

// Signals every timer whose deadline has come.
void expire_timers() {
  for (fake_event& event : space.events) {
    if (event.kind == event_kind::timer && event.open && event.armed &&
        event.deadline <= space.now) {
      event.signalled = true;
      if (event.period != 0) {
        // One period per pass: with deadline and period 10 and the clock at 35, this pass signals
        // once and leaves 20, so the next pass signals again.
        event.deadline += event.period;
      } else {
        event.armed = false;
      }
    }
  }
}

// Taking a timer's signal clears it; the key event stays signalled until ReadKeyStroke empties the
// queue.
bool take_signal(fake_event* event) {
  if (event->kind == event_kind::key) {
    return !space.owner->keys_.empty();
  }
  if (event->signalled) {
    event->signalled = false;
    return true;
  }
  return false;
}

}  // namespace

void reset_events(firmware& fw) {
  space.owner = &fw;
  space.now = 0;
  space.events.clear();
  space.events.push_back({event_kind::key});
  fw.system_table()->ConIn->WaitForKey = &space.events.front();
}

EFI_STATUS create_timer_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY notify, EFI_EVENT* event) {
  if (event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (type != EVT_TIMER || notify != nullptr) {
    return EFI_UNSUPPORTED;
  }
  space.events.push_back({event_kind::timer});
  *event = &space.events.back();
  return EFI_SUCCESS;
}

EFI_STATUS set_timer(EFI_EVENT handle, EFI_TIMER_DELAY type, UINT64 trigger_time) {
  fake_event* event = find_event(handle);
  if (event == nullptr || event->kind != event_kind::timer) {
    return EFI_INVALID_PARAMETER;
  }
  // Setting or cancelling a timer drops a signal that nobody has waited for yet.
  event->signalled = false;
  switch (type) {
    case TimerCancel:
      event->armed = false;
      return EFI_SUCCESS;
    case TimerRelative:
    case TimerPeriodic:
      event->armed = true;
      event->deadline = space.now + trigger_time;
      // Period 0 marks a one-shot timer, so a periodic timer with trigger time 0 gets 1.
      event->period = type == TimerPeriodic ? (trigger_time != 0 ? trigger_time : 1) : 0;
      return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS wait_for_event(UINTN count, EFI_EVENT* handles, UINTN* index) {
  if (count == 0 || handles == nullptr || index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Resolves every handle before taking a signal, so a bad handle costs no other event its signal.
  std::vector<fake_event*> events;
  for (UINTN i = 0; i < count; ++i) {
    fake_event* event = find_event(handles[i]);
    if (event == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    events.push_back(event);
  }
  for (;;) {
    // If several are signalled, the lowest index wins.
    for (UINTN i = 0; i < count; ++i) {
      if (take_signal(events[i])) {
        *index = i;
        return EFI_SUCCESS;
      }
    }
    const fake_event* next = nullptr;
    for (const fake_event* event : events) {
      if (event->kind == event_kind::timer && event->armed &&
          (next == nullptr || event->deadline < next->deadline)) {
        next = event;
      }
    }
    if (next == nullptr) {
      throw std::logic_error("WaitForEvent on events that can never be signalled");
    }
    // A periodic timer's deadline may lie behind the clock; max keeps time from running backwards.
    space.now = std::max(space.now, next->deadline);
    expire_timers();
  }
}

EFI_STATUS close_event(EFI_EVENT handle) {
  fake_event* event = find_event(handle);
  if (event == nullptr || event->kind != event_kind::timer) {
    return EFI_INVALID_PARAMETER;
  }
  // The entry stays in the deque, so a second close finds it closed and is refused.
  event->open = false;
  return EFI_SUCCESS;
}

void advance_clock(uint64_t hundred_nanoseconds) {
  space.now += hundred_nanoseconds;
  expire_timers();
}

uint64_t clock_now() { return space.now; }

int open_timer_events() {
  int count = 0;
  for (const fake_event& event : space.events) {
    count += event.kind == event_kind::timer && event.open;
  }
  return count;
}

}  // namespace fake_firmware
