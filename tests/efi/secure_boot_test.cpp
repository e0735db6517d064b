/*
 * Checks the Secure Boot state worked out from the variables SecureBoot, SetupMode and
 * MokSBStateRT, together with the console text and the number of variable reads. The reads follow
 * that order, and a query ends after one, two or three of them depending on what it finds. The
 * main table runs all its cases on one fake firmware, so it clears variables, console and recorded
 * calls before each. The remaining tests cover the attributes request, a failing read and the log
 * threshold.
 */
#include "efi/secure_boot.h"

#include <gtest/gtest.h>

#include <optional>

#include "efi/uefi/runtime_services.h"
#include "efi/uefi/system_table.h"
#include "test_support.h"

namespace {

class secure_boot : public efi_test {};

// The two sets differ in the non-volatile bit alone, which decides whether a MokSBStateRT value of
// 1 is honoured.
constexpr uint32_t VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t STORED = VOLATILE | EFI_VARIABLE_NON_VOLATILE;

struct stored_variable {
  std::vector<uint8_t> data;
  uint32_t attributes;
};

// Written out, so that no brace elision turns the attributes into a data byte.
stored_variable volatile_value(std::vector<uint8_t> data) { return {std::move(data), VOLATILE}; }
stored_variable stored_value(std::vector<uint8_t> data) { return {std::move(data), STORED}; }

const char ENABLED_MESSAGE[] = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const char UNKNOWN_MESSAGE[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

// An absent variable is not set in the firmware at all, so its read reports not found. An empty
// message means that nothing may be printed.
struct state_case {
  const char* name;
  std::optional<stored_variable> secure_boot;
  std::optional<stored_variable> setup_mode;
  std::optional<stored_variable> mok_state;
  secure_boot_state expected;
  const char* message;
  int reads;  // GetVariable calls
};

const std::nullopt_t absent = std::nullopt;

// SecureBoot counts as on for any non-zero byte, while SetupMode and MokSBStateRT act only on
// exactly 1. A missing or badly sized SecureBoot settles the result after one read, but a value of
// 0 is still followed by the SetupMode read. A MokSBStateRT that is stored or has two bytes is
// ignored, not treated as an error.
const state_case state_cases[] = {
    {"no_secure_boot_variable", absent, volatile_value({1}), volatile_value({1}),
     SECURE_BOOT_DISABLED, "", 1},
    {"secure_boot_of_two_bytes", volatile_value({1, 0}), absent, absent, SECURE_BOOT_UNKNOWN,
     UNKNOWN_MESSAGE, 1},
    {"secure_boot_off", volatile_value({0}), volatile_value({0}), absent, SECURE_BOOT_DISABLED, "",
     2},
    {"secure_boot_2_is_on", volatile_value({2}), absent, absent, SECURE_BOOT_ENABLED,
     ENABLED_MESSAGE, 3},
    {"setup_mode", volatile_value({1}), volatile_value({1}), volatile_value({1}),
     SECURE_BOOT_DISABLED, "", 2},
    {"setup_mode_2_is_not_setup", volatile_value({1}), volatile_value({2}), absent,
     SECURE_BOOT_ENABLED, ENABLED_MESSAGE, 3},
    {"on_without_other_variables", volatile_value({1}), absent, absent, SECURE_BOOT_ENABLED,
     ENABLED_MESSAGE, 3},
    {"volatile_mok_off", volatile_value({1}), volatile_value({0}), volatile_value({1}),
     SECURE_BOOT_DISABLED, "", 3},
    {"stored_mok_ignored", volatile_value({1}), volatile_value({0}), stored_value({1}),
     SECURE_BOOT_ENABLED, ENABLED_MESSAGE, 3},
    {"mok_value_2", volatile_value({1}), volatile_value({0}), volatile_value({2}),
     SECURE_BOOT_ENABLED, ENABLED_MESSAGE, 3},
    {"mok_of_two_bytes", volatile_value({1}), volatile_value({0}), volatile_value({1, 1}),
     SECURE_BOOT_ENABLED, ENABLED_MESSAGE, 3},
};

}  // namespace

TEST_F(secure_boot, state_from_the_variables) {
  for (const state_case& c : state_cases) {
    SCOPED_TRACE(c.name);
    // Without this a variable set by an earlier case would still be there for a case that expects
    // it absent, and the text and read counts would add up.
    firmware.variables_.clear();
    firmware.clear_console();
    firmware.clear_calls();
    if (c.secure_boot) {
      firmware.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot->attributes,
                            c.secure_boot->data);
    }
    if (c.setup_mode) {
      firmware.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode->attributes,
                            c.setup_mode->data);
    }
    if (c.mok_state) {
      firmware.set_variable(u"MokSBStateRT", mok_vendor_guid, c.mok_state->attributes,
                            c.mok_state->data);
    }
    EXPECT_EQ(query_secure_boot_state(), c.expected);
    EXPECT_EQ(firmware.console_utf8(), c.message);
    // The count shows where the query stopped, which the state alone does not: several cases end
    // as disabled after one, two or three reads.
    EXPECT_EQ(firmware.count_calls("GetVariable"), c.reads);
    EXPECT_EQ(firmware.count_calls("SetVariable"), 0);
    EXPECT_TRUE(firmware.live_pool().empty());
  }
}

// Argument 2 of GetVariable is the pointer that receives the attributes, and 0 means that the
// caller does not want them. The shim variable needs them to tell a volatile value from a stored
// one.
TEST_F(secure_boot, attributes_asked_only_of_the_shim_variable) {
  firmware.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, VOLATILE, {1});
  EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_ENABLED);
  auto reads = firmware.calls_of("GetVariable");
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].arguments[2], 0u);  // no attributes asked
  EXPECT_EQ(reads[1].arguments[2], 0u);
  EXPECT_NE(reads[2].arguments[2], 0u);  // "MokSBStateRT" with its attributes
}

TEST_F(secure_boot, failed_read_other_than_not_found_is_unknown) {
  // With a value of 0 a successful read would lead to disabled, so the unknown result can come
  // only from the scripted error. Just not found may be taken as absence.
  firmware.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, VOLATILE, {0});
  firmware.script_status("GetVariable", EFI_DEVICE_ERROR);
  EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_UNKNOWN);
  EXPECT_EQ(firmware.console_utf8(), UNKNOWN_MESSAGE);
}

// The threshold hides the enabled message but not the error, and the returned state stays the
// same. The console is not cleared between the queries, so the last check also shows that the
// first one added nothing. The fixture restores the threshold afterwards.
TEST_F(secure_boot, quiet_shows_the_error_only) {
  log_threshold = 4;
  firmware.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, VOLATILE, {1});
  EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_ENABLED);
  EXPECT_EQ(firmware.console_utf8(), "");
  firmware.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, VOLATILE, {1, 1});
  EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_UNKNOWN);
  EXPECT_EQ(firmware.console_utf8(), UNKNOWN_MESSAGE);
}
