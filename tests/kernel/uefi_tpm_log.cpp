// The TPM event log that the EFI stub copied for the kernel (table
// b7799cb0-eca2-4943-9667-1fae07b747fa: u32 log size, u32 final-events size,
// u8 format, the log, 3 zero bytes), walked with the layouts of the TCG PC
// Client Platform Firmware Profile, and the firmware's final-events table
// (1e2ed096-30e2-4254-bd89-863bbef82325):
//   tpm_log=2      the table is ACPI reclaim memory, format 2 (crypto agile):
//                  its log starts with the "Spec ID Event03" event and holds
//                  whole events up to its size, the 3 bytes after it are 0;
//                  its final-events size is the length of the first events
//                  of the final-events table (as many as it held when the
//                  copy was made)
//   final_events_copied=N   ... and that is N events (an application that
//                  measured after asking for the log ran before the image)
//   tpm_log=none   no table
//   ramdisk_measured=SHA256   the ramdisk's tagged event (PCR 9, EV_EVENT_TAG,
//                  0x8f3b22ec) lies in the final-events table past the copied
//                  final-events size, not in the copy, its SHA-256 digest SHA256
//                  (64 hexadecimal digits)
//   ramdisk_measured=no       no such event anywhere (both need tpm_log=2)
// With tpm_log=2 the copy is also compared with the firmware's own log, found
// in the firmware's memory by its identifier event: the copy must be its
// first bytes, and each whole event after them there must be the next of
// those that the final-events table holds past the copied final-events size
// (logged after the copy; U-Boot logs those of the exit to that table only),
// so that a copy short of the firmware's last event shows.
#include "tests/kernel/checks.h"
#include "tests/kernel/console.h"
#include "tests/kernel/uefi.h"

namespace {

constexpr uefi_guid tpm_event_log_table_guid = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
constexpr uefi_guid final_events_table_guid = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

constexpr uint32_t TABLE_HEAD_SIZE = 9;
constexpr uint32_t TABLE_EXTRA = 12;
constexpr uint32_t FORMAT_CRYPTO_AGILE = 2;
constexpr uint32_t FINAL_EVENTS_HEAD_SIZE = 16;
// The final-events table's extent is not given; a bound for the walk.
constexpr uint32_t FINAL_EVENTS_LIMIT = 0x100000;
constexpr uint32_t NO_PREFIX = UINT32_MAX;

// The first event (TCG_PCR_EVENT with a TCG_EfiSpecIDEventStruct).
constexpr uint32_t SPEC_ID_EVENT_SIZE_OFFSET = 28;
constexpr uint32_t SPEC_ID_DATA_OFFSET = 32;
constexpr uint32_t SPEC_ID_ALGORITHM_COUNT_OFFSET = 56;
constexpr uint32_t SPEC_ID_DIGEST_SIZES_OFFSET = 60;
constexpr uint32_t EV_NO_ACTION = 3;
constexpr uint32_t EV_EVENT_TAG = 6;
constexpr char SPEC_ID_SIGNATURE[16] = "Spec ID Event03";
constexpr uint32_t SHA256_ALGORITHM = 0x000b;
constexpr uint32_t SHA256_SIZE = 32;

// Where a firmware keeps what it allocates for itself.
constexpr uint32_t FIRMWARE_MEMORY_TYPES =
    uefi_type_bit(UEFI_BOOT_SERVICES_CODE) | uefi_type_bit(UEFI_BOOT_SERVICES_DATA) |
    uefi_type_bit(UEFI_RUNTIME_SERVICES_CODE) | uefi_type_bit(UEFI_RUNTIME_SERVICES_DATA) |
    uefi_type_bit(UEFI_ACPI_RECLAIM_MEMORY) | uefi_type_bit(UEFI_ACPI_MEMORY_NVS);

constexpr uint32_t RAMDISK_PCR = 9;
constexpr uint32_t RAMDISK_TAG = 0x8f3b22ec;

struct digest_sizes {
  uint32_t count;
  uint32_t entries;  // count entries of {u16 algorithmId, u16 digestSize}
};

// The first event's length, 0 when it is no valid specification-identifier
// event within [event, limit).
uint32_t read_spec_id_event(uint32_t event, uint32_t limit, digest_sizes* sizes) {
  if (limit - event < SPEC_ID_DIGEST_SIZES_OFFSET || read_le32(event) != 0 ||
      read_le32(event + 4) != EV_NO_ACTION) {
    return 0;
  }
  for (uint32_t index = 0; index < 20; ++index) {
    if (read_byte(event + 8 + index) != 0) return 0;
  }
  for (uint32_t index = 0; index < sizeof(SPEC_ID_SIGNATURE); ++index) {
    if (read_byte(event + SPEC_ID_DATA_OFFSET + index) != uint8_t(SPEC_ID_SIGNATURE[index]))
      return 0;
  }
  uint32_t length = SPEC_ID_DATA_OFFSET + read_le32(event + SPEC_ID_EVENT_SIZE_OFFSET);
  *sizes = {read_le32(event + SPEC_ID_ALGORITHM_COUNT_OFFSET), event + SPEC_ID_DIGEST_SIZES_OFFSET};
  if (length > limit - event || sizes->count == 0 ||
      sizes->count > (length - SPEC_ID_DIGEST_SIZES_OFFSET) / 4) {
    return 0;
  }
  return length;
}

struct event2 {
  uint32_t length;  // 0: no whole, valid event
  uint32_t pcr;
  uint32_t type;
  uint32_t sha256;  // address of its SHA-256 digest, or 0
  uint32_t data;
  uint32_t data_size;
};

// A TCG_PCR_EVENT2 within [event, limit), its digests as the sizes list them.
event2 read_event2(uint32_t event, uint32_t limit, const digest_sizes& sizes) {
  event2 result{0, 0, 0, 0, 0, 0};
  if (limit - event < 12 || read_le32(event + 8) != sizes.count) {
    return result;
  }
  uint32_t at = event + 12;
  for (uint32_t digest = 0; digest < sizes.count; ++digest) {
    if (limit - at < 2) return result;
    uint32_t algorithm = read_le16(at);
    uint32_t size = 0;
    bool listed = false;
    for (uint32_t index = 0; index < sizes.count && !listed; ++index) {
      listed = read_le16(sizes.entries + 4 * index) == algorithm;
      size = read_le16(sizes.entries + 4 * index + 2);
    }
    if (!listed || limit - at - 2 < size) return result;
    if (algorithm == SHA256_ALGORITHM && size == SHA256_SIZE) result.sha256 = at + 2;
    at += 2 + size;
  }
  if (limit - at < 4) return result;
  uint32_t data_size = read_le32(at);
  if (limit - at - 4 < data_size) return result;
  result.type = read_le32(event + 4);
  if (result.type == 0 && data_size == 0) return result;
  result.pcr = read_le32(event);
  result.data = at + 4;
  result.data_size = data_size;
  result.length = at + 4 + data_size - event;
  return result;
}

bool is_ramdisk_event(const event2& event) {
  return event.pcr == RAMDISK_PCR && event.type == EV_EVENT_TAG && event.data_size >= 8 &&
         read_le32(event.data) == RAMDISK_TAG;
}

struct event_walk {
  uint32_t events;         // whole events walked
  uint32_t end;            // offset after the last of them
  uint32_t ramdisk_event;  // address of the ramdisk's tagged event, or 0
  uint32_t ramdisk_offset;
};

// Walks at most count events from start; stops at the first that is not whole.
// prefix_events: how many leading events end at prefix_end, or NO_PREFIX;
// the final-events walk that asks for it also prints each event.
event_walk walk_events(uint32_t start, uint32_t limit, uint32_t count, const digest_sizes& sizes,
                       uint32_t prefix_end, uint32_t* prefix_events) {
  event_walk walk{0, 0, 0, 0};
  if (prefix_events != nullptr) *prefix_events = prefix_end == 0 ? 0 : NO_PREFIX;
  while (walk.events < count) {
    event2 event = read_event2(start + walk.end, limit, sizes);
    if (event.length == 0) break;
    if (is_ramdisk_event(event) && walk.ramdisk_event == 0) {
      walk.ramdisk_event = start + walk.end;
      walk.ramdisk_offset = walk.end;
    }
    if (prefix_events != nullptr) {
      print_field("  final-event", walk.events);
      print_field("pcr", event.pcr);
      print_field("type", event.type);
      print_field("offset", walk.end);
      print("\n");
    }
    walk.end += event.length;
    ++walk.events;
    if (prefix_events != nullptr && walk.end == prefix_end) *prefix_events = walk.events;
  }
  return walk;
}

uint32_t hex_digit(char character) {
  if (character >= '0' && character <= '9') return uint32_t(character - '0');
  if (character >= 'a' && character <= 'f') return uint32_t(character - 'a' + 10);
  return 0x100;
}

bool digest_equals(uint32_t digest, option_value hex) {
  if (digest == 0 || hex.length != 2 * SHA256_SIZE) return false;
  for (uint32_t index = 0; index < SHA256_SIZE; ++index) {
    uint32_t value = hex_digit(hex.text[2 * index]) << 4 | hex_digit(hex.text[2 * index + 1]);
    if (value != read_byte(digest + index)) return false;
  }
  return true;
}

void check_ramdisk_measurement(const event_walk& copy, uint32_t final_table,
                               const event_walk& final_events, uint32_t final_events_size,
                               const digest_sizes& sizes) {
  option_value wanted;
  if (!find_option(expectations(), "ramdisk_measured", &wanted)) {
    return;
  }
  check(copy.ramdisk_event == 0, "the copied log holds no ramdisk event (it was measured later)");
  if (option_equals(wanted, "no")) {
    check(final_events.ramdisk_event == 0, "no ramdisk event in the final-events table");
    return;
  }
  check(final_events.ramdisk_event != 0,
        "the ramdisk's tagged event in PCR 9 among the final events");
  if (final_events.ramdisk_event == 0) {
    return;
  }
  check(final_events.ramdisk_offset >= final_events_size,
        "ramdisk event: past the final-events size of the copy");
  event2 event = read_event2(final_events.ramdisk_event, final_table + FINAL_EVENTS_LIMIT, sizes);
  check(digest_equals(event.sha256, wanted),
        "ramdisk event: SHA-256 digest of the ramdisk's bytes");
}

bool bytes_equal(uint32_t a, uint32_t b, uint32_t size) {
  for (uint32_t index = 0; index < size; ++index) {
    if (read_byte(a + index) != read_byte(b + index)) return false;
  }
  return true;
}

// Whether each whole event from at on (up to limit) is the next of the
// after_size bytes of events at after; counts them.
bool continues_with(uint32_t at, uint32_t limit, uint32_t after, uint32_t after_size,
                    const digest_sizes& sizes, uint32_t* events) {
  *events = 0;
  for (uint32_t offset = 0;; ++*events) {
    event2 event = read_event2(at + offset, limit, sizes);
    if (event.length == 0) return true;
    if (after_size - offset < event.length || !bytes_equal(at + offset, after + offset, event.length))
      return false;
    offset += event.length;
  }
}

struct firmware_log {
  uint32_t address;      // 0: none found
  uint32_t prefixes;     // runs in the firmware's memory that start with the copy
  uint32_t later_events; // events after the copy in the log found
};

// A log in the firmware's memory, other than the copy, that holds the copy's
// bytes and goes on with events logged after the copy. Its identifier
// event's signature lies 4-byte aligned (the firmwares allocate the log in
// pages or pool blocks).
firmware_log find_firmware_log(const uefi_memory_map& map, uint32_t copy, uint32_t copy_size,
                               uint32_t after, uint32_t after_size, const digest_sizes& sizes) {
  uint32_t signature = read_le32(copy + SPEC_ID_DATA_OFFSET);
  firmware_log found{0, 0, 0};
  for (uint32_t index = 0; index < uefi_descriptor_count(map); ++index) {
    uefi_descriptor descriptor = uefi_descriptor_at(map, index);
    uint64_t end = descriptor.physical_start + descriptor.pages * UEFI_PAGE_SIZE;
    if (descriptor.type >= 32 || (FIRMWARE_MEMORY_TYPES & uefi_type_bit(descriptor.type)) == 0 ||
        end >= 0x100000000ull) {
      continue;
    }
    uint32_t start = static_cast<uint32_t>(descriptor.physical_start);
    uint32_t limit = static_cast<uint32_t>(end);
    for (uint32_t at = start + SPEC_ID_DATA_OFFSET; limit - at >= 4; at += 4) {
      uint32_t log = at - SPEC_ID_DATA_OFFSET;
      if (*reinterpret_cast<const volatile uint32_t*>(at) != signature || log == copy ||
          limit - log < copy_size || !bytes_equal(log, copy, copy_size)) {
        continue;
      }
      ++found.prefixes;
      if (continues_with(log + copy_size, limit, after, after_size, sizes, &found.later_events)) {
        found.address = log;
        return found;
      }
    }
  }
  return found;
}

void check_firmware_log(const uefi_memory_map& map, uint32_t copy, uint32_t copy_size,
                        uint32_t final_table, uint32_t final_events_size,
                        const event_walk& final_events, const digest_sizes& sizes) {
  uint32_t after = final_table + FINAL_EVENTS_HEAD_SIZE + final_events_size;
  uint32_t after_size =
      final_events.end > final_events_size ? final_events.end - final_events_size : 0;
  firmware_log log = find_firmware_log(map, copy, copy_size, after, after_size, sizes);
  print_field("  firmware-log", log.address);
  print_field("runs-starting-with-the-copy", log.prefixes);
  print_field("events-after-the-copy", log.later_events);
  print("\n");
  check(log.address != 0,
        "the firmware's own log: the copy, then only events logged after it (none left out)");
}

}  // namespace

void check_uefi_tpm_log(uint32_t system_table, const uefi_memory_map& map) {
  option_value wanted;
  if (!find_option(expectations(), "tpm_log", &wanted)) {
    check(!find_option(expectations(), "ramdisk_measured", &wanted),
          "ramdisk_measured comes with tpm_log=2");
    return;
  }
  uint32_t table = uefi_configuration_table(system_table, map, tpm_event_log_table_guid);
  if (option_equals(wanted, "none")) {
    check(table == 0, "no TPM event-log table");
    return;
  }
  check(table != 0, "TPM event-log table installed");
  if (table == 0) {
    return;
  }
  uint32_t log_size = read_le32(table), final_events_size = read_le32(table + 4);
  uint32_t format = read_byte(table + 8);
  print_field("  tpm-log-size", log_size);
  print_field("final-events-size", final_events_size);
  print_field("format", format);
  print("\n");
  check(uefi_memory_covered(map, table, uint64_t(table) + log_size + TABLE_EXTRA,
                            uefi_type_bit(UEFI_ACPI_RECLAIM_MEMORY)),
        "TPM event-log table: ACPI reclaim memory for its size + 12 bytes");
  check_value("TPM event log: format", format, FORMAT_CRYPTO_AGILE);
  uint32_t log = table + TABLE_HEAD_SIZE, log_end = log + log_size;
  digest_sizes sizes{0, 0};
  uint32_t first = read_spec_id_event(log, log_end, &sizes);
  check(first != 0, "TPM event log: starts with a \"Spec ID Event03\" event");
  if (first == 0) {
    return;
  }
  event_walk copy = walk_events(log + first, log_end, UINT32_MAX, sizes, 0, nullptr);
  print_field("  copied-events", copy.events);
  print("\n");
  check(copy.events != 0 && first + copy.end == log_size,
        "TPM event log: whole events up to its size, the last included");
  check(read_byte(log_end) == 0 && read_byte(log_end + 1) == 0 && read_byte(log_end + 2) == 0,
        "TPM event-log table: 3 zero bytes after the log");

  uint32_t final_table = uefi_configuration_table(system_table, map, final_events_table_guid);
  check(final_table != 0, "the firmware's final-events table");
  if (final_table == 0) {
    return;
  }
  uint32_t count = read_le32(final_table + 8);
  uint32_t copied_events = NO_PREFIX;
  event_walk final_events =
      walk_events(final_table + FINAL_EVENTS_HEAD_SIZE, final_table + FINAL_EVENTS_LIMIT, count,
                  sizes, final_events_size, &copied_events);
  print_field("  final-events", count);
  print_field("walked", final_events.events);
  print("\n");
  check(final_events.events == count, "final-events table: every event whole");
  check(copied_events != NO_PREFIX, "final-events size: the length of the table's first events");
  uint32_t expected_copied;
  if (copied_events != NO_PREFIX && number_option("final_events_copied", &expected_copied)) {
    check_value("final-events size: the length of this many first events", copied_events,
                expected_copied);
  }
  check_ramdisk_measurement(copy, final_table, final_events, final_events_size, sizes);
  check_firmware_log(map, log, log_size, final_table, final_events_size, final_events, sizes);
}
