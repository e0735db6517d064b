/*
 * Runs publish_tpm_event_log against a fake TCG2 protocol and checks the configuration table it
 * installs: a copy of the firmware's log, the log's format and the size of the final events. A
 * typical test builds a log, hands it to offer, which places it in low memory and describes its
 * pages in the memory map, then publishes and inspects the result. expect_table compares with the
 * memory that offer filled, so offer has to come first. Tests that loop over rows share one fake
 * firmware and reset what would carry over into the next row's checks.
 */
#include "efi/tpm/event_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "efi/configuration_table.h"
#include "efi/uefi/protocols/tcg2.h"
#include "fake_firmware/fake_tcg2_log.h"
#include "fake_firmware/low_memory.h"
#include "tcg_log_builder.h"
#include "test_support.h"

namespace {

using fake_firmware::low_buffer;

constexpr uint32_t EV_NO_ACTION = 3;
constexpr uint32_t EV_POST_CODE = 1;
constexpr uint32_t EV_EFI_ACTION = 0x80000007;

// The smallest ordinary format 2 log: an identifier event that lists one SHA-256 bank, then one
// event with 7 data bytes. That event is 12 + 34 + 4 + 7 = 57 bytes long.
tcg_log crypto_agile_log() {
  tcg_log log;
  log.spec_id_event({TPM_ALG_SHA256});
  log.pcr_event2(0, EV_POST_CODE, {TPM_ALG_SHA256}, 7);
  return log;
}

// The fixture owns the buffers because the firmware is given bare addresses into them; they have
// to stay alive until the table has been published and checked.
class tpm_event_log : public efi_test {
 protected:
  // Created on first use, so a test that never asks for it runs on firmware without TCG2. After
  // logs_.reset() the next call builds a new object, without the answers of the row before.
  fake_firmware::tcg2_event_logs& logs() {
    if (!logs_) logs_.emplace(firmware);
    return *logs_;
  }

  // The log in memory below 4 GiB, offered in one format with its last event
  // (or with a last entry of 0).
  void offer(const tcg_log& log, uint32_t format, bool empty = false) {
    log_memory_ = std::make_unique<low_buffer>(log.bytes.size());
    memcpy(log_memory_->data(), log.bytes.data(), log.bytes.size());
    // The last entry is an address, not an offset into the log. The value 0 stands for a log
    // without events, even though the buffer holds some.
    fake_firmware::event_log_answer answer{EFI_SUCCESS, log_memory_->address(),
                                           empty ? 0 : log_memory_->address_of(log.last_event())};
    (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? logs().tcg_2 : logs().tcg_1_2) = answer;
    // This is the default description. A test that needs other memory types has to call
    // describe_log_memory after offer, or this line overwrites them.
    describe_log_memory({EfiBootServicesData});
  }

  // The log's pages in the memory map, one descriptor of each type given,
  // the first page to the first type and the rest to the last, listed last
  // first; the page after them (unreadable) in none.
  void describe_log_memory(const std::vector<uint32_t>& types) {
    // Rounds the start down and the end up to whole pages: a log of 0x200 bytes at 0x10f00 covers
    // 0x10000 up to 0x12000, two pages. The sum is made in 64 bits so that it cannot wrap near 4
    // GiB.
    uint64_t start = log_memory_->address() & ~uint64_t{EFI_PAGE_SIZE - 1};
    uint64_t end = (uint64_t{log_memory_->address()} + log_memory_->size() + EFI_PAGE_SIZE - 1) &
                   ~uint64_t{EFI_PAGE_SIZE - 1};
    // Begins with the ranges saved at construction, so descriptors of an earlier log do not pile
    // up from row to row.
    std::vector<fake_firmware::memory_range> ranges = arena_ranges_;
    uint64_t pages = (end - start) / EFI_PAGE_SIZE;
    // Two types need a log that touches at least two pages, as otherwise this descriptor would
    // cover none. It is added before the first page's descriptor to put the list out of address
    // order.
    if (types.size() == 2) {
      ranges.push_back({types[1], start + EFI_PAGE_SIZE, pages - 1});
    }
    // With no types the log's pages stay out of the map altogether.
    if (!types.empty()) {
      ranges.push_back({types[0], start, types.size() == 2 ? 1 : pages});
    }
    firmware.memory().set_ranges(ranges);
  }

  void add_final_events(const std::vector<uint8_t>& table) {
    // The extra 256 bytes leave room behind the events, where a walk with too large a count is
    // expected to meet zeros and stop.
    final_memory_ = std::make_unique<low_buffer>(table.size() + 256);
    memcpy(final_memory_->data(), table.data(), table.size());
    firmware.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_memory_->data());
  }

  // Gives null when no table is installed under the GUID, which is how the tests recognise that
  // nothing was published.
  const tpm_event_log_table* published() const {
    return static_cast<const tpm_event_log_table*>(
        lookup_configuration_table(tpm_event_log_table_guid));
  }

  // The published table's allocation, its copy of the log and its zero tail.
  void expect_table(uint32_t log_size, uint32_t final_size, uint8_t format) {
    // A failed ASSERT here leaves this helper but not the calling test, so a loop over rows goes
    // on with its next row.
    const tpm_event_log_table* table = published();
    ASSERT_NE(table, nullptr);
    // This has to hold before going on, because the size is used below to find the end of the copy
    // and to compare it.
    ASSERT_EQ(table->log_size, log_size);
    EXPECT_EQ(table->final_events_size, final_size);
    EXPECT_EQ(table->log_format, format);
    auto block = firmware.live_pool().find(const_cast<tpm_event_log_table*>(table));
    ASSERT_NE(block, firmware.live_pool().end());
    // Twelve bytes more than the log leave room for the fields ahead of it and the three zero
    // bytes behind it.
    EXPECT_EQ(block->second, log_size + 12u);
    // The last allocation: the memory map read before it is gone again.
    EXPECT_EQ(firmware.calls_of("AllocatePool").back().arguments[0], EfiACPIReclaimMemory);
    if (log_size != 0) {
      EXPECT_EQ(memcmp(table->log, log_memory_->data(), log_size), 0);
    }
    const uint8_t zeros[3] = {};
    EXPECT_EQ(memcmp(table->log + log_size, zeros, 3), 0);
  }

  // Read while the fixture is being constructed, before any log has been described, so it holds
  // the fake firmware's own ranges alone. The base class has already built the firmware by then.
  const std::vector<fake_firmware::memory_range> arena_ranges_ = firmware.memory().ranges();
  std::optional<fake_firmware::tcg2_event_logs> logs_;
  std::unique_ptr<low_buffer> log_memory_;
  std::unique_ptr<low_buffer> final_memory_;
};

}  // namespace

// How long the copied log is: up to the last event's start plus that event's
// length, by the rules of its format.
TEST_F(tpm_event_log, log_size_by_the_last_event) {
  // The expected log size is the offset of the last event plus last_length. A last_length of 0
  // means that the last event could not be measured: the table is still published, but its copy
  // ends where that event starts.
  struct row {
    const char* name;
    std::function<tcg_log()> build;
    uint32_t format;
    uint32_t last_length;  // what the copy holds of the last event
  };
  // A format 1 event has 32 bytes before its data, so 10 data bytes give 42. A format 2 event has
  // 12 bytes, then each digest with its 2-byte algorithm number, then a 4-byte size: three banks
  // and 3 data bytes give 12 + 50 + 22 + 34 + 4 + 3 = 125. The identifier event has the format 1
  // layout, with 29 fixed bytes and 4 for each listed algorithm as its data.
  const row rows[] = {
      {"format 1, two events, the last with 10 data bytes",
       [] {
         tcg_log log;
         log.pcr_event(0, EV_POST_CODE, 5).pcr_event(7, EV_EFI_ACTION, 10);
         return log;
       },
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, 42},
      {"format 2, one SHA-256 bank, the last event with 20 data bytes",
       [] {
         tcg_log log = crypto_agile_log();
         log.pcr_event2(9, EV_EFI_ACTION, {TPM_ALG_SHA256}, 20);
         return log;
       },
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, 12 + 34 + 4 + 20},
      {"format 2, SHA-1, SHA-256 and SHA-384 banks, digests in another order",
       [] {
         tcg_log log;
         log.spec_id_event({TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384});
         // The digests stand in another order than the list, so each size has to be looked up by
         // algorithm and not by position.
         log.pcr_event2(9, EV_EFI_ACTION, {TPM_ALG_SHA384, TPM_ALG_SHA1, TPM_ALG_SHA256}, 3);
         return log;
       },
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, 12 + 50 + 22 + 34 + 4 + 3},
      {"format 2, the identifier event alone is copied whole",
       [] {
         tcg_log log;
         // Here the last event is also the first, so it must be measured by the format 1 layout
         // although the log is format 2.
         log.spec_id_event({TPM_ALG_SHA1, TPM_ALG_SHA256});
         return log;
       },
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, 32 + 29 + 8},
      {"format 2, first event's signature differs: no last event",
       [] {
         tcg_log log;
         // The text differs in its last digit only and the event after it is well formed, so the
         // signature alone decides the result.
         log.spec_id_event({TPM_ALG_SHA256}, "Spec ID Event02");
         log.pcr_event2(9, EV_EFI_ACTION, {TPM_ALG_SHA256}, 20);
         return log;
       },
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, 0},
      {"format 2, first event of another type: no last event",
       [] {
         tcg_log log;
         log.raw_event(crypto_agile_log().bytes);
         // Bytes 0 to 3 hold the PCR and bytes 4 to 7 the event type, so this changes the type and
         // leaves the rest of the identifier event valid.
         log.bytes[4] = 1;
         log.pcr_event2(9, EV_EFI_ACTION, {TPM_ALG_SHA256}, 20);
         return log;
       },
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, 0},
      // The identifier event's rules: PCR 0, an all-zero digest, the
      // signature with its NUL, at least one algorithm.
      {"format 2, first event in PCR 1: no last event",
       [] {
         tcg_log log = crypto_agile_log();
         log.bytes[0] = 1;
         log.pcr_event2(9, EV_EFI_ACTION, {TPM_ALG_SHA256}, 20);
         return log;
       },
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, 0},
      {"format 2, last digest byte of the first event not zero: no last event",
       [] {
         tcg_log log = crypto_agile_log();
         // The digest follows PCR and type and takes bytes 8 to 27; this is its last byte, which a
         // check that stops early would miss.
         log.bytes[8 + 19] = 1;
         log.pcr_event2(9, EV_EFI_ACTION, {TPM_ALG_SHA256}, 20);
         return log;
       },
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, 0},
      {"format 2, signature without its NUL: no last event",
       [] {
         tcg_log log;
         // The expected text has 15 characters and a NUL in a 16-byte field. The X takes the place
         // of the NUL, so comparing 15 characters would not be enough.
         log.spec_id_event({TPM_ALG_SHA256}, "Spec ID Event03X");
         log.pcr_event2(9, EV_EFI_ACTION, {TPM_ALG_SHA256}, 20);
         return log;
       },
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, 0},
      {"format 2, no algorithms, a last event without digests: no last event",
       [] {
         tcg_log log;
         // The last event has no digests either, so its count of 0 matches the empty list and only
         // the demand for at least one algorithm can refuse it.
         log.spec_id_event({});
         log.pcr_event2(9, EV_EFI_ACTION, {}, 20);
         return log;
       },
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, 0},
      // The end rule needs both: type and size 0.
      {"format 2, a zero size with a type still counts",
       [] {
         tcg_log log = crypto_agile_log();
         log.pcr_event2(9, EV_EFI_ACTION, {TPM_ALG_SHA256}, 0);
         return log;
       },
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, 12 + 34 + 4},
      {"format 2, last event names an unlisted algorithm",
       [] {
         tcg_log log = crypto_agile_log();
         // The digest count matches the list, but without a listed size for SHA-1 the end of the
         // digest cannot be found.
         log.pcr_event2(9, EV_EFI_ACTION, {TPM_ALG_SHA1}, 20);
         return log;
       },
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, 0},
      {"format 2, last event's digest count differs from the list",
       [] {
         tcg_log log = crypto_agile_log();
         // The final argument states two digests, while the identifier event lists one algorithm.
         log.pcr_event2(9, EV_EFI_ACTION, {TPM_ALG_SHA256}, 20, 2);
         return log;
       },
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, 0},
      {"format 2, last event all zero in type and size",
       [] {
         tcg_log log = crypto_agile_log();
         // Type 0 together with size 0 marks the end of the events, so this entry adds no length.
         // The next row has one data byte and is measured as usual.
         log.pcr_event2(0, 0, {TPM_ALG_SHA256}, 0);
         return log;
       },
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, 0},
      {"format 2, a zero type with data still counts",
       [] {
         tcg_log log = crypto_agile_log();
         log.pcr_event2(0, 0, {TPM_ALG_SHA256}, 1);
         return log;
       },
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, 12 + 34 + 4 + 1},
      {"format 2, an algorithm count that runs past the identifier event",
       [] {
         tcg_log log;
         // The identifier event states two algorithms but holds one. The last event carries two
         // digests to agree with that count, so the refusal has to come from the list running past
         // its event.
         log.spec_id_event({TPM_ALG_SHA256}, "Spec ID Event03", 2);
         log.pcr_event2(9, EV_EFI_ACTION, {TPM_ALG_SHA256, TPM_ALG_SHA256}, 20);
         return log;
       },
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, 0},
      {"format 2, last event's size runs past 4 GiB",
       [] {
         tcg_log log = crypto_agile_log();
         // Written by hand: PCR 9, type 1, one digest, algorithm 0x000b for SHA-256. The 32 digest
         // bytes and the data size follow, with no data behind them.
         log.raw_event({9, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x0b, 0});
         log.bytes.insert(log.bytes.end(), 32, 0x55);
         log.put32(0xffffffff);
         return log;
       },
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, 0},
      {"format 1, last event's size runs past 4 GiB",
       [] {
         tcg_log log;
         log.pcr_event(0, EV_POST_CODE, 5);
         // These 28 bytes stand for PCR, type and digest. With the size 0xfffffff0 the event's
         // length is 0x100000010, which would wrap to 16 in 32 bits and look valid.
         log.raw_event(std::vector<uint8_t>(28, 0x11));
         log.put32(0xfffffff0);
         return log;
       },
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    firmware.clear_calls();
    logs_.reset();
    // Installing null removes the table of the row before, so expect_table cannot find an old one
    // if this row publishes nothing.
    firmware.boot_services()->InstallConfigurationTable(
        const_cast<EFI_GUID*>(&tpm_event_log_table_guid), nullptr);
    tcg_log log = r.build();
    offer(log, r.format);
    publish_tpm_event_log();
    expect_table(static_cast<uint32_t>(log.last_event()) + r.last_length, 0,
                 static_cast<uint8_t>(r.format));
    EXPECT_TRUE(firmware.console_pieces().empty());
  }
}

// The copy reads only memory that the firmware holds: a last event that
// claims more than the log has, or a log in memory of another kind, gives no
// table.
TEST_F(tpm_event_log, logs_beyond_the_firmware_memory_are_left_alone) {
  // The size field claims 0x10000 data bytes that the log does not hold. The sum still fits in 32
  // bits, so this has to be caught by the memory map and not by the overflow check.
  auto claiming_64_kib = [] {
    tcg_log log = crypto_agile_log();
    log.raw_event({9, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x0b, 0});
    log.bytes.insert(log.bytes.end(), 32, 0x55);
    log.put32(0x10000);
    return log;
  };
  struct row {
    const char* name;
    std::function<tcg_log()> build;
    uint32_t format;
    std::vector<uint32_t> types;  // of the log's pages
  };
  // The first two rows use memory types that are otherwise accepted, so the claimed length is the
  // cause there. The other rows offer a valid log in memory of a type that is refused, or in none.
  const row rows[] = {
      {"format 2, the last event claims 64 KiB", claiming_64_kib,
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, {EfiBootServicesData}},
      {"format 1, the last event claims 64 KiB",
       [] {
         tcg_log log;
         log.pcr_event(0, EV_POST_CODE, 5);
         log.raw_event(std::vector<uint8_t>(28, 0x11));
         log.put32(0x10000);
         return log;
       },
       EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, {EfiACPIMemoryNVS}},
      {"in free memory", crypto_agile_log, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
       {EfiConventionalMemory}},
      {"in loader data", crypto_agile_log, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, {EfiLoaderData}},
      {"in device memory", crypto_agile_log, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
       {EfiMemoryMappedIO}},
      {"in no descriptor", crypto_agile_log, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    logs_.reset();
    offer(r.build(), r.format);
    describe_log_memory(r.types);
    publish_tpm_event_log();
    EXPECT_EQ(published(), nullptr);
    // The memory map needs a pool block of its own, which has to be freed on this path too.
    EXPECT_TRUE(firmware.live_pool().empty());
    EXPECT_TRUE(firmware.console_pieces().empty());
  }
}

TEST_F(tpm_event_log, log_over_adjacent_descriptors_in_any_order) {
  tcg_log log = crypto_agile_log();
  // 6000 data bytes are more than one page, so the log touches at least two and each of the two
  // descriptors below covers part of it. The check has to join them although the higher one is
  // listed first.
  log.pcr_event2(9, EV_EFI_ACTION, {TPM_ALG_SHA256}, 6000);
  offer(log, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
  describe_log_memory({EfiACPIMemoryNVS, EfiBootServicesData});
  publish_tpm_event_log();
  expect_table(static_cast<uint32_t>(log.bytes.size()), 0, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
}

// Does not touch logs(), so the firmware offers no TCG2 protocol and the function has to return
// before asking for a log or for memory.
TEST_F(tpm_event_log, without_tcg2_nothing_happens) {
  publish_tpm_event_log();
  EXPECT_EQ(published(), nullptr);
  EXPECT_EQ(firmware.count_calls("GetEventLog"), 0);
  EXPECT_EQ(firmware.count_calls("AllocatePool"), 0);
  EXPECT_TRUE(firmware.console_pieces().empty());
}

TEST_F(tpm_event_log, no_log_in_either_format) {
  logs().tcg_2.status = EFI_UNSUPPORTED;
  // A location of 0 has to count as no log despite the success status. The calls checked below
  // show the order: format 2 is asked first, then format 1.
  logs().tcg_1_2 = {EFI_SUCCESS, 0, 0};  // succeeds, but holds no log
  publish_tpm_event_log();
  EXPECT_EQ(published(), nullptr);
  auto calls = firmware.calls_of("GetEventLog");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments[1], EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
  EXPECT_EQ(calls[1].arguments[1], EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
  EXPECT_EQ(firmware.count_calls("AllocatePool"), 0);
  EXPECT_TRUE(firmware.console_pieces().empty());
}

TEST_F(tpm_event_log, format_2_at_location_0_falls_back_to_format_1) {
  tcg_log log;
  log.pcr_event(0, EV_POST_CODE, 5).pcr_event(7, EV_EFI_ACTION, 10);
  offer(log, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
  // Success and a non-zero last entry do not make this answer usable; the location decides. The
  // final events added below must be counted as 0, because a format 1 log has no list of digest
  // sizes to walk them with.
  logs().tcg_2 = {EFI_SUCCESS, 0, 0x1234};
  tcg_log final_events;
  final_events.pcr_event2(9, EV_EFI_ACTION, {TPM_ALG_SHA256}, 4);
  add_final_events(final_events_table(1, final_events));
  publish_tpm_event_log();
  expect_table(static_cast<uint32_t>(log.last_event()) + 42, 0, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
}

TEST_F(tpm_event_log, empty_log_gives_a_12_byte_table) {
  // The buffer holds real events, but the last entry of 0 makes the log count as empty, so nothing
  // of it may be copied. A table is still published to say so.
  offer(crypto_agile_log(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, /*empty=*/true);
  publish_tpm_event_log();
  expect_table(0, 0, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
}

// The final-events table is walked with the main log's digest sizes; its size
// counts only the events that can be told apart.
TEST_F(tpm_event_log, final_events_size) {
  // The 34 bytes are one SHA-256 digest with its algorithm number, so 5 data bytes give 55 and 9
  // give 59.
  auto event_length = [](uint32_t data) { return 12 + 34 + 4 + data; };
  struct row {
    const char* name;
    bool table_present;
    uint64_t number_of_events;
    std::function<tcg_log()> events;
    uint32_t expected;
  };
  // The walk cannot measure the second event and so cannot find the third. The result is 55, the
  // length of the first event, even though the third is well formed.
  auto three_events_second_unlisted = [] {
    tcg_log events;
    events.pcr_event2(9, EV_EFI_ACTION, {TPM_ALG_SHA256}, 5);
    events.pcr_event2(9, EV_EFI_ACTION, {TPM_ALG_SHA1}, 5);
    events.pcr_event2(9, EV_EFI_ACTION, {TPM_ALG_SHA256}, 5);
    return events;
  };
  auto two_events = [] {
    tcg_log events;
    events.pcr_event2(9, EV_EFI_ACTION, {TPM_ALG_SHA256}, 5);
    events.pcr_event2(10, EV_EFI_ACTION, {TPM_ALG_SHA256}, 9);
    return events;
  };
  // The count is taken as a signed number from the low 32 bits: 0x100000000 becomes 0 and
  // 0x80000002 is negative, so both give no events. For 0x7fffffff the zeros behind the events
  // stop the walk, leaving 55 + 59 = 114 bytes.
  const row rows[] = {
      {"no final-events table", false, 0, two_events, 0},
      {"no events", true, 0, two_events, 0},
      {"two events counted", true, 2, two_events, event_length(5) + event_length(9)},
      {"one of two events counted", true, 1, two_events, event_length(5)},
      {"the second of three names an unlisted algorithm", true, 3, three_events_second_unlisted,
       event_length(5)},
      {"a count far beyond the events ends at the zeros after them", true, 0x7fffffff,
       two_events, event_length(5) + event_length(9)},
      {"a count in the high word only", true, 0x100000000ull, two_events, 0},
      {"a negative count", true, 0x80000002ull, two_events, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    firmware.clear_calls();
    logs_.reset();
    // Takes away the final-events table of the row before, whose buffer is released when
    // add_final_events stores a new one.
    firmware.boot_services()->InstallConfigurationTable(
        const_cast<EFI_GUID*>(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID), nullptr);
    if (r.table_present) {
      add_final_events(final_events_table(r.number_of_events, r.events()));
    }
    tcg_log log = crypto_agile_log();
    offer(log, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
    publish_tpm_event_log();
    expect_table(static_cast<uint32_t>(log.last_event()) + event_length(7), r.expected,
                 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
  }
}

// The final events are well formed, but the digest sizes come from the main log's identifier
// event. With that one refused they count as 0, and the main copy ends at the start of its last
// event.
TEST_F(tpm_event_log, final_events_need_a_valid_identifier_event) {
  tcg_log log;
  log.spec_id_event({TPM_ALG_SHA256}, "Spec ID Event02");
  log.pcr_event2(0, EV_POST_CODE, {TPM_ALG_SHA256}, 7);
  offer(log, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
  tcg_log final_events;
  final_events.pcr_event2(9, EV_EFI_ACTION, {TPM_ALG_SHA256}, 4);
  add_final_events(final_events_table(1, final_events));
  publish_tpm_event_log();
  expect_table(static_cast<uint32_t>(log.last_event()), 0, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
}

TEST_F(tpm_event_log, refused_pool_reports_and_installs_nothing) {
  offer(crypto_agile_log(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
  // Refusing the second allocation hits the table itself. The memory map's block must be freed all
  // the same.
  firmware.refuse_allocation(2);  // the first holds the memory map
  publish_tpm_event_log();
  EXPECT_EQ(published(), nullptr);
  EXPECT_EQ(firmware.console_utf8(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
  EXPECT_TRUE(firmware.live_pool().empty());
}

// Unlike a refused allocation this failure prints nothing. The table's block must still be freed,
// since no installed entry refers to it.
TEST_F(tpm_event_log, refused_installation_frees_the_table_silently) {
  offer(crypto_agile_log(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
  firmware.script_status("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
  publish_tpm_event_log();
  EXPECT_EQ(published(), nullptr);
  EXPECT_EQ(firmware.count_calls("FreePool"), 2);  // the memory map, then the table
  EXPECT_TRUE(firmware.live_pool().empty());
  EXPECT_TRUE(firmware.console_pieces().empty());
}

// Pointers that no 32-bit copy can follow: nothing is allocated or published.
TEST_F(tpm_event_log, unreachable_logs_are_left_alone) {
  // These rows set the answers directly instead of using offer, as no memory stands behind the
  // addresses. Cut to 32 bits, 0x100001000 would look like the valid address 0x1000; a last entry
  // of 0x1000 before a log at 0x2000 would make the size negative.
  const struct {
    const char* name;
    uint64_t location;
    uint64_t last_entry;
  } rows[] = {
      {"log above 4 GiB", 0x100001000ull, 0x100001100ull},
      {"last entry above 4 GiB", 0x1000, 0x100001000ull},
      {"last entry before the log", 0x2000, 0x1000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    logs_.reset();
    firmware.clear_calls();
    logs().tcg_2 = {EFI_SUCCESS, r.location, r.last_entry};
    publish_tpm_event_log();
    EXPECT_EQ(published(), nullptr);
    // The addresses have to be refused before the memory map is read, since reading it would
    // already allocate.
    EXPECT_EQ(firmware.count_calls("AllocatePool"), 0);
    EXPECT_TRUE(firmware.console_pieces().empty());
  }
}
