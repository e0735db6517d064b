// publish_tpm_event_log on event logs and final-events tables made of
// arbitrary bytes, checked against a walk of its own that knows where the
// firmware's buffers end.
//
// The firmware hands out a log by its first and last entry and the
// final-events table by its event count, with no size: a firmware that lies
// about them can send any reader through memory that is not there. So the
// harness offers only inputs whose promised records lie inside their buffers
// (by its own bounded walk), and then requires that the stub reads nothing
// outside them (each buffer ends at a guard page), copies exactly the log
// that the walk measured and counts the same final-events bytes. The one lie
// that the stub can see, a last event whose header lies in the log and whose
// data would run past it (out of the boot-services data pages that hold the
// log in the memory map), must give no table.
//
// Input: flags (bit 0: format 1, else format 2; bit 1: empty log; bit 2: a
// final-events table; bit 3: format 2 answers at location 0), the last
// entry's offset (u16), the log's length (u16), then the log's bytes and the
// final-events table's bytes (header included).
#include <stdint.h>
#include <string.h>

#include <memory>
#include <optional>

#include "efi/tpm/event_log.h"
#include "efi/uefi/protocols/tcg2.h"
#include "fake_firmware/fake_firmware.h"
#include "fake_firmware/fake_tcg2_log.h"
#include "fake_firmware/low_memory.h"

namespace {

// Bytes that the firmware owns, and reads of them that fail outside.
struct region {
  const uint8_t* bytes;
  size_t size;

  std::optional<uint32_t> u16(uint64_t at) const {
    if (at + 2 > size) return std::nullopt;
    return bytes[at] | bytes[at + 1] << 8;
  }
  std::optional<uint32_t> u32(uint64_t at) const {
    if (at + 4 > size) return std::nullopt;
    uint32_t value;
    memcpy(&value, bytes + at, 4);
    return value;
  }
  bool holds(uint64_t at, uint64_t length) const { return at + length <= size; }
};

// An answer of the walk: the length, or that it would leave the region.
struct length_answer {
  bool outside;
  uint32_t length;
};
constexpr length_answer OUTSIDE = {true, 0};

struct digest_sizes {
  bool valid = false;
  uint32_t count = 0;
  const uint8_t* entries = nullptr;
};

// The specification-identifier event at the log's start, read as the TCG
// profile lays it out; the list must lie inside that event's data.
std::optional<digest_sizes> identifier_event(const region& log) {
  digest_sizes none;
  auto pcr = log.u32(0), type = log.u32(4);
  if (!pcr || !type) return std::nullopt;
  if (*pcr != 0 || *type != 3) return none;
  if (!log.holds(8, 20)) return std::nullopt;
  for (int i = 0; i < 20; ++i)
    if (log.bytes[8 + i] != 0) return none;
  if (!log.holds(32, 16)) return std::nullopt;
  if (memcmp(log.bytes + 32, "Spec ID Event03", 16) != 0) return none;
  auto count = log.u32(56), event_size = log.u32(28);
  if (!count || !event_size) return std::nullopt;
  if (*count == 0 || 60 + uint64_t(*count) * 4 > 32 + uint64_t(*event_size)) return none;
  if (!log.holds(60, uint64_t(*count) * 4)) return std::nullopt;
  return digest_sizes{true, *count, log.bytes + 60};
}

length_answer event2_length(const digest_sizes& sizes, const region& memory, uint64_t at) {
  if (!sizes.valid) return {false, 0};
  auto count = memory.u32(at + 8);
  if (!count) return OUTSIDE;
  if (*count != sizes.count) return {false, 0};
  uint64_t position = 12;
  for (uint32_t i = 0; i < *count; ++i) {
    auto algorithm = memory.u16(at + position);
    if (!algorithm) return OUTSIDE;
    position += 2;
    bool found = false;
    for (uint32_t j = 0; j < sizes.count && !found; ++j) {
      uint32_t id = sizes.entries[4 * j] | sizes.entries[4 * j + 1] << 8;
      if (id == *algorithm) {
        position += sizes.entries[4 * j + 2] | sizes.entries[4 * j + 3] << 8;
        found = true;
      }
    }
    if (!found) return {false, 0};
  }
  auto event_size = memory.u32(at + position);
  auto type = memory.u32(at + 4);
  if (!event_size || !type) return OUTSIDE;
  if (*event_size == 0 && *type == 0) return {false, 0};
  uint64_t length = position + 4 + *event_size;
  if (length > UINT32_MAX) return {false, 0};
  return {false, static_cast<uint32_t>(length)};
}

length_answer event1_length(const region& memory, uint64_t at) {
  auto event_size = memory.u32(at + 28);
  if (!event_size) return OUTSIDE;
  uint64_t length = 32 + uint64_t(*event_size);
  if (length > UINT32_MAX) return {false, 0};
  return {false, static_cast<uint32_t>(length)};
}

// The final-events bytes that count, or nothing when the walk leaves the table.
std::optional<uint32_t> final_events_size(const digest_sizes& sizes, const region& table) {
  auto count = table.u32(8);
  if (!count) return std::nullopt;
  region events{table.bytes + 16, table.size - 16};
  uint32_t offset = 0;
  for (auto remaining = static_cast<int32_t>(*count); remaining > 0; --remaining) {
    length_answer answer = event2_length(sizes, events, offset);
    if (answer.outside) return std::nullopt;
    if (answer.length == 0 || answer.length > UINT32_MAX - offset) break;
    offset += answer.length;
  }
  return offset;
}

uint32_t field16(const uint8_t* at) { return at[0] | at[1] << 8; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint8_t flags = data[0];
  bool format_1 = flags & 1, empty = flags & 2, with_final = flags & 4, format_2_at_0 = flags & 8;
  uint32_t last_offset = field16(data + 1);
  size_t rest = size - 5;
  size_t log_size = field16(data + 3) % (rest + 1);
  size_t table_size = rest - log_size;
  if (with_final && table_size < 16) return 0;

  fake_firmware::low_buffer log_memory(log_size);
  memcpy(log_memory.data(), data + 5, log_size);
  fake_firmware::low_buffer table_memory(table_size);
  memcpy(table_memory.data(), data + 5 + log_size, table_size);
  region log{log_memory.data(), log_size};
  region table{table_memory.data(), table_size};

  // What the walk expects, or an input that no truthful firmware could give.
  uint64_t expected_log_size = 0;
  uint32_t expected_final_size = 0;
  bool runs_past_the_log = false;
  digest_sizes sizes;
  if (!empty) {
    if (last_offset >= log_size) return 0;
    if (!format_1) {
      auto identifier = identifier_event(log);
      if (!identifier) return 0;
      sizes = *identifier;
    }
    // A format 2 log's first event is a TCG_PCR_EVENT.
    length_answer last = format_1 || last_offset == 0 ? event1_length(log, last_offset)
                                                      : event2_length(sizes, log, last_offset);
    if (last.outside) return 0;
    runs_past_the_log = !log.holds(last_offset, last.length);
    expected_log_size = last_offset + uint64_t(last.length);
  }
  if (!format_1 && with_final) {
    auto final_size = final_events_size(sizes, table);
    if (!final_size) return 0;
    expected_final_size = *final_size;
  }

  fake_firmware::firmware firmware;
  if (log_size != 0) {
    auto ranges = firmware.memory().ranges();
    uint64_t start = log_memory.address() & ~uint64_t{EFI_PAGE_SIZE - 1};
    uint64_t end = (uint64_t{log_memory.address()} + log_size + EFI_PAGE_SIZE - 1) &
                   ~uint64_t{EFI_PAGE_SIZE - 1};
    ranges.push_back({EfiBootServicesData, start, (end - start) / EFI_PAGE_SIZE});
    firmware.memory().set_ranges(ranges);
  }
  fake_firmware::tcg2_event_logs logs(firmware);
  fake_firmware::event_log_answer answer{EFI_SUCCESS, log_memory.address(),
                                         empty ? 0 : log_memory.address_of(last_offset)};
  if (format_1) {
    logs.tcg_1_2 = answer;
    if (format_2_at_0) logs.tcg_2 = {EFI_SUCCESS, 0, 0};
  } else {
    logs.tcg_2 = answer;
  }
  if (with_final) {
    firmware.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, table_memory.data());
  }

  publish_tpm_event_log();

  auto* published = static_cast<const tpm_event_log_table*>(
      firmware.configuration_table(tpm_event_log_table_guid));
  if (runs_past_the_log) {
    if (published != nullptr || !firmware.live_pool().empty()) __builtin_trap();
    return 0;
  }
  if (published == nullptr) __builtin_trap();
  if (firmware.live_pool().size() != 1) __builtin_trap();
  if (published->log_size != expected_log_size) __builtin_trap();
  if (published->final_events_size != expected_final_size) __builtin_trap();
  if (published->log_format != (format_1 ? 1 : 2)) __builtin_trap();
  if (memcmp(published->log, log_memory.data(), expected_log_size) != 0) __builtin_trap();
  for (int i = 0; i < 3; ++i)
    if (published->log[expected_log_size + i] != 0) __builtin_trap();
  return 0;
}
