// The entry and the preparation sequence, with the steps it calls replaced by
// doubles (entry_step_doubles.cpp) and the firmware by the fake.
#include "efi/entry.h"

#include <gtest/gtest.h>
#include <string.h>

#include <optional>

#include "efi/configuration_table.h"
#include "efi/uefi/protocols/graphics_output.h"
#include "efi/uefi/protocols/loaded_image.h"
#include "entry/step_doubles.h"
#include "fake_firmware/fake_image.h"
#include "test_support.h"

namespace {

using step_list = std::vector<std::string>;

// Room above the kernel address in the 32 MiB region that starts 0x5000 below it.
constexpr uint32_t kernel_room = 0x2000000 - 0x5000;

// The order of calls when a graphics output is present and every step before the tree step lets
// the run go on. The last two entries are the unwinding: they follow only because the tree step
// returns an error, and they release the screen record before the reserved pages.
const step_list whole_road = {
    "reserve_kernel_region", "record_entry_processor_state",
    "screen_record_create",  "setup_graphics_output",
    "publish_tpm_event_log", "acquire_initrd",
    "gather_random_seed",    "finalize_tree_and_exit_boot_services",
    "screen_record_release", "free_pages_range",
};

// Each case of a table gets a firmware, globals and step script of its own.
class entry : public ::testing::Test {
 protected:
  entry() { start_afresh(); }
  ~entry() override { reset_stub_globals(); }

  // Goes first in a table case: it replaces the firmware and the whole step script, so anything
  // scripted earlier is lost. The old fake is destroyed before the new one is built, so two never
  // exist at once. The options set last are only a default that a test may replace before run().
  void start_afresh() {
    fake.reset();
    fake.emplace();
    reset_stub_globals();
    entry_steps = entry_step_script{};
    fake_image::reset();
    image_ = firmware().new_handle();
    firmware().install_protocol(image_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);
    set_load_options(u"console=ttyAMA0");
  }

  fake_firmware::firmware& firmware() { return *fake; }

  // LoadOptionsSize counts bytes, two for each UTF-16 unit and none for a terminator:
  // "console=ttyAMA0" has 15 units and gives 30. The text is copied into options_ first because
  // LoadOptions points into that string, which has to last through the run.
  void set_load_options(const std::u16string& text) {
    options_ = text;
    loaded_image_.LoadOptions = options_.data();
    loaded_image_.LoadOptionsSize = static_cast<uint32_t>(options_.size() * 2);
  }

  // A graphics output handle, so that LocateHandle answers EFI_BUFFER_TOO_SMALL.
  void add_graphics_output() {
    firmware().install_protocol(firmware().new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                &graphics_);
  }

  // Comes back with a status because the tree step is a double that returns. With the default
  // script that step fails, so a run that nothing else stops ends in EFI_LOAD_ERROR.
  EFI_STATUS run() { return uefi_image_entry(image_, firmware().system_table()); }

  bool console_has(const std::string& text) {
    return firmware().console_utf8().find(text) != std::string::npos;
  }

  std::optional<fake_firmware::firmware> fake;

  EFI_HANDLE image_ = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
  std::u16string options_;
  // Only its address matters, as the interface pointer of the graphics handle.
  int graphics_ = 0;
};

TEST_F(entry, wrong_signature_returns_invalid_parameter_silently) {
  EFI_SYSTEM_TABLE* table = firmware().system_table();
  table->Hdr.Signature ^= 0x0000010000000000ull;  // one byte of "IBI SYST"
  firmware_system_table = nullptr;
  EXPECT_EQ(run(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(firmware_system_table, table);
  EXPECT_EQ(firmware().console_utf8(), "");
  EXPECT_TRUE(entry_steps.calls.empty());
  EXPECT_EQ(firmware().count_calls("HandleProtocol"), 0);
}

// The kernel must fit above the kernel address in the kept region; a larger
// one is refused before anything is allocated.
TEST_F(entry, kernel_size_against_its_region) {
  // The limit is 0x2000000 - 0x5000 = 0x1ffb000 bytes: exactly that many fit and one more is
  // refused. The size 0xffffffff guards against a 32-bit sum that wraps, since 0xffffffff + 0x5000
  // comes to 0x4fff and would look small.
  struct {
    uint32_t unpacked_size;
    bool refused;
  } cases[] = {{0, false}, {kernel_room, false}, {kernel_room + 1, true}, {0xffffffff, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unpacked_size);
    start_afresh();
    fake_image::set_unpacked_size(c.unpacked_size);
    EFI_STATUS status = run();
    EXPECT_EQ(status, EFI_LOAD_ERROR);  // the tree double fails either way
    EXPECT_EQ(console_has("ERROR: Kernel of 0x"), c.refused);
    // Both outcomes return the same status, so the message and the calls made are what tell them
    // apart. A refused kernel gets no pool block, no protocol lookup and no step.
    if (c.refused) {
      EXPECT_TRUE(entry_steps.calls.empty());
      EXPECT_EQ(firmware().count_calls("AllocatePool"), 0);
      EXPECT_EQ(firmware().count_calls("HandleProtocol"), 0);
      EXPECT_TRUE(console_has("ERROR: Kernel of 0x" + status_hex(c.unpacked_size) +
                              " bytes does not fit in its 0x1ffb000-byte region\r\n"));
    } else {
      // An accepted kernel goes as far as the tree step, whose failure then gives the region back.
      EXPECT_EQ(entry_steps.calls.back(), "free_pages_range");
    }
  }
}

TEST_F(entry, loaded_image_not_found_passes_the_status_on) {
  firmware().script_status("HandleProtocol", EFI_UNSUPPORTED);
  EXPECT_EQ(run(), EFI_UNSUPPORTED);
  // The match is exact, so it also shows that the greeting has not been printed this early.
  EXPECT_EQ(firmware().console_utf8(), "EFI stub: ERROR: Failed to get loaded image protocol\r\n");
  EXPECT_TRUE(entry_steps.calls.empty());
}

// The two rows use different statuses to show that each refusal reaches the caller unchanged. In
// the second row the command line is already allocated when the parser's copy is refused, so an
// empty pool means that the first block was given back.
TEST_F(entry, command_line_failures) {
  struct {
    int refused_allocation;  // 1: the command line itself, 2: the parser's copy
    EFI_STATUS refusal;
    EFI_STATUS expected;
    const char* message;
  } cases[] = {
      {1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n"},
      {2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to parse options\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    start_afresh();
    firmware().refuse_allocation(c.refused_allocation, c.refusal);
    EXPECT_EQ(run(), c.expected);
    EXPECT_EQ(firmware().console_utf8(), c.message);
    EXPECT_TRUE(entry_steps.calls.empty());
    EXPECT_TRUE(firmware().live_pool().empty());  // the line is freed when the parser fails
    EXPECT_EQ(firmware().bad_frees(), 0);
  }
}

TEST_F(entry, quiet_hides_the_greeting_but_not_errors) {
  struct {
    std::u16string options;
    bool greeting;
  } cases[] = {{u"", true}, {u"root=/dev/vda", true}, {u"quiet", false}};
  for (const auto& c : cases) {
    start_afresh();
    // Failing the reservation ends the run just after the greeting, the earliest stop at which the
    // effect of "quiet" shows. The error has to appear in all three cases.
    entry_steps.reserve_status = EFI_OUT_OF_RESOURCES;
    set_load_options(c.options);
    EXPECT_EQ(run(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console_has("EFI stub: Booting Tarnu Kernel...\r\n"), c.greeting);
    EXPECT_TRUE(console_has("EFI stub: ERROR: Failed to relocate kernel\r\n"));
    // Nothing reserved, nothing to free.
    EXPECT_EQ(entry_steps.calls, step_list{"reserve_kernel_region"});
  }
}

TEST_F(entry, the_whole_road_in_order_and_its_unwinding) {
  add_graphics_output();
  // Differs from the default EFI_LOAD_ERROR, so the result can be traced to the tree step.
  entry_steps.tree_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(run(), EFI_DEVICE_ERROR);
  EXPECT_EQ(entry_steps.calls, whole_road);
  // One handle was installed, so the size LocateHandle reports is that of a single handle, and the
  // entry must hand it on to the setup step.
  EXPECT_EQ(entry_steps.graphics_handle_buffer_size, sizeof(EFI_HANDLE));
  EXPECT_EQ(entry_steps.tree_kernel_address, 0x40208000u);
  // A null pointer must stop the test here, as the next check reads the string.
  ASSERT_NE(entry_steps.tree_command_line, nullptr);
  EXPECT_STREQ(entry_steps.tree_command_line, "console=ttyAMA0");
  // The kept region goes back; the command line stays with the firmware().
  EXPECT_EQ(entry_steps.freed_size, 0x2000000u);
  // The region starts 0x5000 below the kernel: 0x40208000 - 0x5000 = 0x40203000. Freeing from the
  // kernel address instead would miss its first pages.
  EXPECT_EQ(entry_steps.freed_address, 0x40203000u);
  EXPECT_EQ(firmware().live_pool().count(const_cast<char*>(entry_steps.tree_command_line)), 1u);
}

TEST_F(entry, processor_state_failure_stops_before_anything_else) {
  // With a handle present, graphics steps would show up in the list if the entry carried on after
  // the failure.
  add_graphics_output();
  entry_steps.processor_state_status = EFI_UNSUPPORTED;
  EXPECT_EQ(run(), EFI_UNSUPPORTED);
  EXPECT_EQ(entry_steps.calls, (step_list{"reserve_kernel_region", "record_entry_processor_state",
                                          "free_pages_range"}));
  EXPECT_EQ(firmware().count_calls("LocateHandle"), 0);
}

// No graphics outcome stops the boot: each row still reaches the tree step, returns its status and
// prints nothing beyond the greeting. A record is released once, either straight after a failed
// setup or, when setup worked, after the tree step fails.
TEST_F(entry, graphics_output_only_when_present_and_released_when_it_fails) {
  struct {
    const char* name;
    bool graphics;
    EFI_STATUS locate_status;  // 0: as the fake answers
    bool record_made;
    EFI_STATUS setup_status;
    step_list graphics_steps;  // between the processor state and the TPM log
    bool released_at_end;
  } cases[] = {
      {"no graphics output", false, 0, true, EFI_SUCCESS, {}, false},
      {"LocateHandle fails otherwise", true, EFI_DEVICE_ERROR, true, EFI_SUCCESS, {}, false},
      {"no record", true, 0, false, EFI_SUCCESS, {"screen_record_create"}, false},
      {"setup fails",
       true,
       0,
       true,
       EFI_UNSUPPORTED,
       {"screen_record_create", "setup_graphics_output", "screen_record_release"},
       false},
      {"set up",
       true,
       0,
       true,
       EFI_SUCCESS,
       {"screen_record_create", "setup_graphics_output"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    if (c.graphics) {
      add_graphics_output();
    }
    // Has to follow start_afresh(), which would discard the scripted status along with the old
    // firmware.
    if (c.locate_status != 0) {
      firmware().script_status("LocateHandle", c.locate_status);
    }
    entry_steps.screen_record_made = c.record_made;
    entry_steps.graphics_status = c.setup_status;
    EXPECT_EQ(run(), EFI_LOAD_ERROR);
    step_list expected = {"reserve_kernel_region", "record_entry_processor_state"};
    expected.insert(expected.end(), c.graphics_steps.begin(), c.graphics_steps.end());
    expected.insert(expected.end(), {"publish_tpm_event_log", "acquire_initrd",
                                     "gather_random_seed", "finalize_tree_and_exit_boot_services"});
    if (c.released_at_end) {
      expected.push_back("screen_record_release");
    }
    expected.push_back("free_pages_range");
    EXPECT_EQ(entry_steps.calls, expected);
    EXPECT_EQ(firmware().console_utf8(), "EFI stub: Booting Tarnu Kernel...\r\n");
  }
}

TEST_F(entry, initrd_limit_follows_the_kernel_address) {
  // The limit is the kernel address rounded down to 4 MiB plus 512 MiB, held at 0xffffffff when
  // the sum passes 32 bits. So 0x4ffff000 rounds to 0x4fc00000 and gives 0x6fc00000, while
  // 0xe0008000 would give 0x100000000 and is capped.
  struct {
    uint32_t kernel_address;
    uint32_t highest;
  } cases[] = {{0x40208000, 0x60000000}, {0x4ffff000, 0x6fc00000}, {0x00008000, 0x20000000},
               {0xdfc08000, 0xffc00000}, {0xe0008000, 0xffffffff}, {0xf0008000, 0xffffffff}};
  for (const auto& c : cases) {
    start_afresh();
    entry_steps.kernel_address = c.kernel_address;
    run();
    EXPECT_EQ(entry_steps.initrd_highest_address, c.highest) << std::hex << c.kernel_address;
  }
}

TEST_F(entry, runtime_properties_can_only_set_novamap) {
  // Declared outside the loop because the firmware is given its address, which must stay valid
  // during each run.
  EFI_RT_PROPERTIES_TABLE properties{1, sizeof(EFI_RT_PROPERTIES_TABLE), 0};
  // Only bit 0x80 decides. A table without it turns novamap on, as with 0x7f, where all the lower
  // bits are set. With the bit, as in 0x1b0, or with no table at all, the flag keeps the value
  // from the command line, so an explicit 1 is never cleared.
  struct {
    bool table;
    uint32_t supported;
    uint8_t novamap_before;
    uint8_t novamap_after;
  } cases[] = {
      {false, 0, 0, 0},   {false, 0, 1, 1},    {true, 0, 0, 1},    {true, 0x80, 0, 0},
      {true, 0x80, 1, 1}, {true, 0x1b0, 0, 0}, {true, 0x7f, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.table << " " << std::hex << c.supported << " " << int(c.novamap_before));
    start_afresh();
    if (c.table) {
      properties.RuntimeServicesSupported = c.supported;
      firmware().add_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID, &properties);
    }
    // The command line is applied first: "efi=novamap" sets it before the check.
    set_load_options(c.novamap_before ? u"efi=novamap" : u"");
    run();
    EXPECT_EQ(entry_steps.novamap_at_tree_step, c.novamap_after);
  }
}

TEST_F(entry, reservation_list_is_installed_empty) {
  run();
  auto* head = static_cast<reservation_list_head*>(
      firmware().configuration_table(reservation_list_head_guid));
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->capacity, 0);
  EXPECT_EQ(head->used, 0);
  EXPECT_EQ(head->next, 0u);
  // The run has failed and unwound by now, yet the list must still be a live block, because the
  // configuration table goes on pointing to it. Its 16 bytes are the bare head with no room for
  // entries.
  auto block = firmware().live_pool().find(head);
  ASSERT_NE(block, firmware().live_pool().end());
  EXPECT_EQ(block->second, 16u);
  bool loader_data = false;
  // Other pool blocks are allocated in the same run, so it is enough that one call matches both
  // the memory type and the size.
  for (const auto& call : firmware().calls_of("AllocatePool")) {
    loader_data |= call.arguments[0] == EfiLoaderData && call.arguments[1] == 16;
  }
  EXPECT_TRUE(loader_data);
}

TEST_F(entry, reservation_list_failures_only_report) {
  struct {
    const char* service;
    const char* message;
  } cases[] = {
      {"AllocatePool", "EFI stub: ERROR: Failed to allocate memreserve entry!\r\n"},
      {"InstallConfigurationTable",
       "EFI stub: ERROR: Failed to install memreserve config table!\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    start_afresh();
    // The command line and the parser's copy take the first two pool
    // blocks; the list's is the next one.
    if (std::string(c.service) == "AllocatePool") {
      firmware().refuse_allocation(3);
    } else {
      firmware().script_status(c.service, EFI_OUT_OF_RESOURCES);
    }
    EXPECT_EQ(run(), EFI_LOAD_ERROR);
    EXPECT_TRUE(console_has(c.message)) << firmware().console_utf8();
    EXPECT_EQ(firmware().configuration_table(reservation_list_head_guid), nullptr);
    // The last call is free_pages_range, so the one before it shows that the boot went on to the
    // tree step without the list.
    EXPECT_EQ(entry_steps.calls[entry_steps.calls.size() - 2],
              "finalize_tree_and_exit_boot_services");
  }
}

TEST_F(entry, configuration_table_lookup) {
  const EFI_GUID first = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  // Differs from the first GUID only in its last byte, so a lookup that compares fewer than all 16
  // bytes would return the wrong table.
  const EFI_GUID second = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 5}};
  int table_a = 0, table_b = 0;
  EXPECT_EQ(lookup_configuration_table(first), nullptr);  // an empty list
  // Two entries with one GUID, as a firmware might publish them.
  EFI_CONFIGURATION_TABLE list[3] = {{second, &table_b}, {first, &table_a}, {first, &table_b}};
  EFI_SYSTEM_TABLE* table = firmware().system_table();
  table->ConfigurationTable = list;
  table->NumberOfTableEntries = 3;
  // The first of two equal GUIDs wins: index 1 holds table_a and index 2 holds table_b.
  EXPECT_EQ(lookup_configuration_table(first), &table_a);
  EXPECT_EQ(lookup_configuration_table(second), &table_b);
  // The matching entries are still in memory at index 1 and 2, but the count now ends before them
  // and the lookup must respect it.
  table->NumberOfTableEntries = 1;
  EXPECT_EQ(lookup_configuration_table(first), nullptr);
  // The list is a local array, so the system table must let go of it before the test returns.
  table->ConfigurationTable = nullptr;
  table->NumberOfTableEntries = 0;
}

}  // namespace
