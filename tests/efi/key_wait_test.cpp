/*
 * Checks a wait that ends with a key press or a timeout, whichever comes first, on a fake firmware
 * with a simulated clock. The tests start the wait through the fixture's helper, then look at the
 * status, the recorded firmware calls, the clock and the number of timer events still open. The
 * last test checks the fake clock itself, which counts units of 100 ns.
 */
#include <gtest/gtest.h>

#include "efi/key_wait.h"
#include "fake_firmware/fake_events.h"
#include "test_support.h"

namespace {

class key_wait : public efi_test {
 protected:
  EFI_STATUS wait(uint32_t microseconds) {
    // Overwritten before each wait, so that a key left from an earlier one cannot pass for a new
    // one.
    key = {0xffff, 0xffff};
    return await_key_or_timeout(microseconds, &key);
  }
  EFI_INPUT_KEY key{};
};

}  // namespace

TEST_F(key_wait, a_queued_key_is_read) {
  firmware.queue_key({0x17, u'q'});
  ASSERT_EQ(wait(10000000), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, 0x17);
  EXPECT_EQ(key.UnicodeChar, u'q');
  // The key was there already, so the wait ends without the clock moving.
  EXPECT_EQ(fake_firmware::clock_now(), 0u);

  // A plain timer, relative, in units of 100 ns; the key event first.
  auto create = firmware.calls_of("CreateEvent").at(0);
  EXPECT_EQ(create.arguments[0], EVT_TIMER);
  EXPECT_EQ(create.arguments[2], 0u);  // no notification function
  auto timer = firmware.calls_of("SetTimer").at(0);
  EXPECT_EQ(timer.arguments[1], TimerRelative);
  EXPECT_EQ(timer.arguments[2], 100000000u);
  auto waited = firmware.calls_of("WaitForEvent").at(0);
  EXPECT_EQ(waited.arguments[0], 2u);
  // The event that is closed must be the one that was armed.
  EXPECT_EQ(firmware.calls_of("CloseEvent").at(0).arguments[0], timer.arguments[0]);
  EXPECT_EQ(fake_firmware::open_timer_events(), 0);
}

TEST_F(key_wait, the_timer_ends_the_wait) {
  EXPECT_EQ(wait(2500), EFI_TIMEOUT);
  // 2500 microseconds are 25000 units of 100 ns.
  EXPECT_EQ(fake_firmware::clock_now(), 25000u);
  EXPECT_EQ(firmware.count_calls("ReadKeyStroke"), 0);
  EXPECT_EQ(fake_firmware::open_timer_events(), 0);
}

TEST_F(key_wait, the_timeout_is_scaled_in_64_bits) {
  EXPECT_EQ(wait(0xffffffff), EFI_TIMEOUT);
  // The product is 0x9fffffff6; cut to 32 bits it would be 0xfffffff6, about a tenth of the wanted
  // time.
  EXPECT_EQ(firmware.calls_of("SetTimer").at(0).arguments[2], 0xffffffffull * 10);
}

TEST_F(key_wait, without_console_input_nothing_is_created) {
  firmware.system_table()->ConIn = nullptr;
  EXPECT_EQ(wait(1000), EFI_UNSUPPORTED);
  // The console check comes before the first firmware call, so there is no timer to clean up.
  EXPECT_TRUE(firmware.calls().empty());
}

TEST_F(key_wait, failures_return_their_status_and_close_the_timer) {
  struct row {
    const char* service;
    EFI_STATUS status;
    // Zero only where no event came into being; a later failure must close it exactly once.
    int closes;
  };
  const row rows[] = {
      {"CreateEvent", EFI_OUT_OF_RESOURCES, 0},
      {"SetTimer", EFI_INVALID_PARAMETER, 1},
      {"WaitForEvent", EFI_UNSUPPORTED, 1},
      {"ReadKeyStroke", EFI_DEVICE_ERROR, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.service);
    firmware.clear_calls();
    // Ready in every row, so that the wait gets as far as the read unless an earlier service
    // fails.
    firmware.queue_key({0, u'k'});
    firmware.script_status(r.service, r.status);
    EXPECT_EQ(wait(1000), r.status);
    EXPECT_EQ(firmware.count_calls("CloseEvent"), r.closes);
    EXPECT_EQ(fake_firmware::open_timer_events(), 0);
    // Rows that fail before the read leave their key queued, and the next row must not find it.
    firmware.keys_.clear();
  }
}

TEST_F(key_wait, fake_clock_waits_for_the_earliest_timer) {
  // The fixture's behaviour the key wait's tests rely on.
  EFI_BOOT_SERVICES* bs = firmware.boot_services();
  EFI_EVENT late = nullptr, early = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &late), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &early), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(late, TimerRelative, 500), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(early, TimerRelative, 200), EFI_SUCCESS);
  // The later timer stands first, so index 1 shows that the due time decides and not the position.
  EFI_EVENT events[] = {late, early};
  UINTN index = 9;
  ASSERT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(fake_firmware::clock_now(), 200u);
  bs->Stall(40);  // 400 units: the late timer expires meanwhile
  // The late timer was due at 500 and the clock already stands at 200 + 400 = 600, so this wait
  // returns without moving it.
  ASSERT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(fake_firmware::clock_now(), 600u);
  // Both timers have been consumed and nothing else could end the wait, so the fake throws where
  // it would otherwise hang.
  EXPECT_THROW(bs->WaitForEvent(2, events, &index), std::logic_error);
  EXPECT_EQ(bs->CloseEvent(late), EFI_SUCCESS);
  EXPECT_EQ(bs->CloseEvent(late), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CloseEvent(early), EFI_SUCCESS);
}
