#include <gtest/gtest.h>
#include <string.h>

#include "efi/tpm/measure.h"
#include "efi/uefi/protocols/tcg2.h"
#include "test_support.h"

namespace {

class tpm_measure : public efi_test {};

std::vector<uint8_t> expected_event(uint32_t event_id, const char* text) {
  uint32_t text_size = static_cast<uint32_t>(strlen(text) + 1);
  uint32_t size = text_size + 26;
  std::vector<uint8_t> event;
  auto put32 = [&](uint32_t value) {
    for (int i = 0; i < 4; ++i) event.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  put32(size);
  put32(14);
  event.push_back(1);
  event.push_back(0);
  put32(9);
  put32(6);
  put32(event_id);
  put32(text_size);
  event.insert(event.end(), text, text + text_size);
  return event;
}

}  // namespace

TEST_F(tpm_measure, descriptor_rows) {
  EXPECT_EQ(tagged_event_descriptor[TAGGED_EVENT_INITRD].pcr, 9u);
  EXPECT_EQ(tagged_event_descriptor[TAGGED_EVENT_INITRD].event_id, 0x8f3b22ecu);
  EXPECT_EQ(tagged_event_descriptor[TAGGED_EVENT_INITRD].text_size, 13u);
  EXPECT_STREQ(tagged_event_descriptor[TAGGED_EVENT_INITRD].text, "Tarnu initrd");
  EXPECT_EQ(tagged_event_descriptor[TAGGED_EVENT_LOAD_OPTIONS].event_id, 0x8f3b22edu);
  EXPECT_EQ(tagged_event_descriptor[TAGGED_EVENT_LOAD_OPTIONS].text_size, 26u);
  EXPECT_STREQ(tagged_event_descriptor[TAGGED_EVENT_LOAD_OPTIONS].text,
               "LOADED_IMAGE::LoadOptions");
}

TEST_F(tpm_measure, events_byte_for_byte) {
  firmware.install_tcg2();
  const uint8_t ramdisk[] = {1, 2, 3, 4, 5};
  const char16_t options[] = u"quiet";
  ASSERT_EQ(tpm_log_tagged_data(ramdisk, sizeof(ramdisk), TAGGED_EVENT_INITRD), EFI_SUCCESS);
  ASSERT_EQ(tpm_log_tagged_data(options, 10, TAGGED_EVENT_LOAD_OPTIONS), EFI_SUCCESS);

  const auto& events = firmware.tcg2_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, expected_event(0x8f3b22ec, "Tarnu initrd"));
  EXPECT_EQ(events[0].event.size(), 39u);
  EXPECT_EQ(events[0].flags, 0u);
  EXPECT_EQ(events[0].data_address, reinterpret_cast<uintptr_t>(ramdisk));
  EXPECT_EQ(events[0].data, std::vector<uint8_t>(ramdisk, ramdisk + 5));
  EXPECT_EQ(events[1].event, expected_event(0x8f3b22ed, "LOADED_IMAGE::LoadOptions"));
  EXPECT_EQ(events[1].event.size(), 52u);
  EXPECT_EQ(events[1].data_length, 10u);

  // Each event block was allocated for the call and freed after it.
  EXPECT_EQ(firmware.count_calls("AllocatePool"), 2);
  EXPECT_EQ(firmware.count_calls("FreePool"), 2);
  EXPECT_EQ(firmware.calls_of("AllocatePool")[0].arguments[0], EfiLoaderData);
  EXPECT_EQ(firmware.calls_of("AllocatePool")[0].arguments[1], 39u);
  EXPECT_TRUE(firmware.live_pool().empty());
  EXPECT_TRUE(firmware.console_pieces().empty());
}

TEST_F(tpm_measure, without_tcg2_nothing_happens) {
  const uint8_t data[] = {0};
  EXPECT_EQ(tpm_log_tagged_data(data, 1, TAGGED_EVENT_INITRD), EFI_UNSUPPORTED);
  EXPECT_EQ(firmware.count_calls("AllocatePool"), 0);
  EXPECT_TRUE(firmware.console_pieces().empty());
}

TEST_F(tpm_measure, located_but_null_interface_counts_as_absent) {
  // LocateProtocol's status is not what decides; the interface pointer is.
  firmware.install_tcg2();
  firmware.script_status("LocateProtocol", EFI_SUCCESS);
  const uint8_t data[] = {0};
  EXPECT_EQ(tpm_log_tagged_data(data, 1, TAGGED_EVENT_INITRD), EFI_UNSUPPORTED);
  EXPECT_TRUE(firmware.tcg2_events().empty());
}

TEST_F(tpm_measure, failures_warn_and_return_the_status) {
  firmware.install_tcg2();
  const uint8_t data[] = {7};

  firmware.tcg2_hash_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(tpm_log_tagged_data(data, 1, TAGGED_EVENT_INITRD), EFI_DEVICE_ERROR);
  EXPECT_EQ(firmware.console_utf8(),
            "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\r\n");
  EXPECT_TRUE(firmware.live_pool().empty());

  firmware.clear_console();
  firmware.tcg2_hash_status = EFI_SUCCESS;
  firmware.refuse_allocation(1);
  EXPECT_EQ(tpm_log_tagged_data(data, 1, TAGGED_EVENT_LOAD_OPTIONS), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(firmware.console_utf8(),
            "EFI stub: WARNING: Failed to measure data for event 1: 0x80000009\r\n");
  EXPECT_EQ(firmware.tcg2_events().size(), 1u);

  // Hidden with "quiet", yet still returned.
  firmware.clear_console();
  log_threshold = 4;
  firmware.tcg2_hash_status = EFI_VOLUME_FULL;
  EXPECT_EQ(tpm_log_tagged_data(data, 1, TAGGED_EVENT_INITRD), EFI_VOLUME_FULL);
  EXPECT_TRUE(firmware.console_pieces().empty());
}

TEST_F(tpm_measure, an_index_outside_the_table_is_refused) {
  firmware.install_tcg2();
  const uint8_t data[] = {7};
  EXPECT_EQ(tpm_log_tagged_data(data, 1, TAGGED_EVENT_COUNT), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(firmware.tcg2_events().empty());
  EXPECT_EQ(firmware.count_calls("AllocatePool"), 0);
}
