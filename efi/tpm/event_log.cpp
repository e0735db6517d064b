#include "efi/tpm/event_log.h"

#include "efi/byte_order.h"
#include "efi/configuration_table.h"
#include "efi/console.h"
#include "efi/firmware_memory.h"
#include "efi/string_routines.h"
#include "efi/uefi/protocols/tcg2.h"
#include "efi/uefi/system_table.h"

namespace {

// Event records of the TCG PC Client Platform Firmware Profile, read in place:
// little-endian, at any byte offset.
//
// TCG_PCR_EVENT: the events of a format 1 log and the first event of a
// format 2 log.
constexpr uint32_t PCR_EVENT_PCR_INDEX = 0;
constexpr uint32_t PCR_EVENT_EVENT_TYPE = 4;
constexpr uint32_t PCR_EVENT_DIGEST = 8;
constexpr uint32_t PCR_EVENT_DIGEST_SIZE = 20;
constexpr uint32_t PCR_EVENT_EVENT_SIZE = 28;
constexpr uint32_t PCR_EVENT_EVENT = 32;
// TCG_EfiSpecIDEventStruct, the data of a format 2 log's first event; offsets
// from the start of that event.
constexpr uint32_t SPEC_ID_SIGNATURE = 32;
constexpr uint32_t SPEC_ID_NUMBER_OF_ALGORITHMS = 56;
constexpr uint32_t SPEC_ID_DIGEST_SIZES = 60;
constexpr uint32_t SPEC_ID_DIGEST_SIZE_ENTRY = 4;  // u16 algorithmId, u16 digestSize
constexpr uint8_t SPEC_ID_EVENT03[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ',
                                         'E', 'v', 'e', 'n', 't', '0', '3', 0};
// TCG_PCR_EVENT2: PCRIndex, EventType, the digest count, then the digests.
constexpr uint32_t PCR_EVENT2_EVENT_TYPE = 4;
constexpr uint32_t PCR_EVENT2_DIGEST_COUNT = 8;
constexpr uint32_t PCR_EVENT2_DIGESTS = 12;
// EFI_TCG2_FINAL_EVENTS_TABLE: u64 Version, u64 NumberOfEvents, the events.
constexpr uint32_t FINAL_EVENTS_NUMBER_OF_EVENTS = 8;
constexpr uint32_t FINAL_EVENTS_EVENTS = 16;

constexpr uint32_t EV_NO_ACTION = 3;

// Whether length bytes from at stay below the end of the address space: an
// event that would pass it cannot be where the firmware says.
bool fits_in_address_space(const uint8_t* at, uint64_t length) {
  return length <= UINTPTR_MAX - reinterpret_cast<uintptr_t>(at);
}

// The digest sizes of a format 2 log, from its specification-identifier event.
struct algorithm_list {
  const uint8_t* entries;  // null when the first event is no valid identifier event
  uint32_t count;
};

algorithm_list read_algorithm_list(const uint8_t* first_event) {
  algorithm_list none = {nullptr, 0};
  if (read_le32(first_event + PCR_EVENT_PCR_INDEX) != 0 ||
      read_le32(first_event + PCR_EVENT_EVENT_TYPE) != EV_NO_ACTION) {
    return none;
  }
  for (uint32_t i = 0; i < PCR_EVENT_DIGEST_SIZE; ++i) {
    if (first_event[PCR_EVENT_DIGEST + i] != 0) {
      return none;
    }
  }
  if (memcmp(first_event + SPEC_ID_SIGNATURE, SPEC_ID_EVENT03, sizeof(SPEC_ID_EVENT03)) != 0) {
    return none;
  }
  uint32_t count = read_le32(first_event + SPEC_ID_NUMBER_OF_ALGORITHMS);
  // The list must lie inside the identifier event's own data, so that its
  // count cannot send the search through memory that is no part of the log.
  uint64_t list_end = SPEC_ID_DIGEST_SIZES + uint64_t(count) * SPEC_ID_DIGEST_SIZE_ENTRY;
  uint64_t event_end = PCR_EVENT_EVENT + uint64_t(read_le32(first_event + PCR_EVENT_EVENT_SIZE));
  if (count == 0 || list_end > event_end) {
    return none;
  }
  return {first_event + SPEC_ID_DIGEST_SIZES, count};
}

// The digest size of an algorithm of the list; false when it is not listed.
bool digest_size_of(const algorithm_list& list, uint32_t algorithm, uint32_t* size) {
  for (uint32_t i = 0; i < list.count; ++i) {
    const uint8_t* entry = list.entries + i * SPEC_ID_DIGEST_SIZE_ENTRY;
    if (read_le16(entry) == algorithm) {
      *size = read_le16(entry + 2);
      return true;
    }
  }
  return false;
}

// Length of a TCG_PCR_EVENT2; 0 when it cannot be told (no valid identifier
// event, a digest count other than the list's, an unlisted algorithm, an
// all-zero type and size) or would pass the end of the address space.
uint32_t format2_event_length(const algorithm_list& list, const uint8_t* event) {
  if (list.entries == nullptr || !fits_in_address_space(event, PCR_EVENT2_DIGESTS) ||
      read_le32(event + PCR_EVENT2_DIGEST_COUNT) != list.count) {
    return 0;
  }
  uint64_t position = PCR_EVENT2_DIGESTS;
  for (uint32_t i = 0; i < list.count; ++i) {
    uint32_t digest_size;
    if (!digest_size_of(list, read_le16(event + position), &digest_size)) {
      return 0;
    }
    position += 2 + digest_size;
    if (!fits_in_address_space(event, position + 4)) {
      return 0;
    }
  }
  uint32_t event_size = read_le32(event + position);
  if (event_size == 0 && read_le32(event + PCR_EVENT2_EVENT_TYPE) == 0) {
    return 0;
  }
  uint64_t length = position + 4 + event_size;
  if (length > UINT32_MAX || !fits_in_address_space(event, length)) {
    return 0;
  }
  return static_cast<uint32_t>(length);
}

// Length of a TCG_PCR_EVENT; 0 when it would pass the end of the address space.
uint32_t format1_event_length(const uint8_t* event) {
  uint64_t length = PCR_EVENT_EVENT + uint64_t(read_le32(event + PCR_EVENT_EVENT_SIZE));
  if (length > UINT32_MAX || !fits_in_address_space(event, length)) {
    return 0;
  }
  return static_cast<uint32_t>(length);
}

// Bytes of events that the final-events table holds now, walked with the
// main log's digest sizes. An event of length 0 ends the walk: the remaining
// iterations could not move past it.
uint32_t final_events_size(const algorithm_list& list) {
  const uint8_t* table =
      static_cast<const uint8_t*>(lookup_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
  if (table == nullptr) {
    return 0;
  }
  // Only the low word counts, taken as a signed number.
  auto remaining = static_cast<int32_t>(read_le32(table + FINAL_EVENTS_NUMBER_OF_EVENTS));
  const uint8_t* events = table + FINAL_EVENTS_EVENTS;
  uint32_t offset = 0;
  for (; remaining > 0; --remaining) {
    uint32_t length = format2_event_length(list, events + offset);
    if (length == 0 || length > UINT32_MAX - offset) {
      break;
    }
    offset += length;
  }
  return offset;
}

// Where the log is and in which format: format 2 when the firmware has it,
// else format 1; false when it offers neither.
bool locate_event_log(EFI_TCG2_PROTOCOL* tcg2, EFI_PHYSICAL_ADDRESS* location,
                      EFI_PHYSICAL_ADDRESS* last_entry, uint8_t* format) {
  BOOLEAN truncated = 0;
  *location = 0;
  *last_entry = 0;
  EFI_STATUS status =
      tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, location, last_entry, &truncated);
  if (status == EFI_SUCCESS && *location != 0) {
    *format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    return true;
  }
  *location = 0;
  *last_entry = 0;
  status =
      tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, location, last_entry, &truncated);
  if (status != EFI_SUCCESS || *location == 0) {
    return false;
  }
  *format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
  return true;
}

const uint8_t* address_pointer(EFI_PHYSICAL_ADDRESS address) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

}  // namespace

void publish_tpm_event_log() {
  EFI_BOOT_SERVICES* boot_services = firmware_system_table->BootServices;
  EFI_TCG2_PROTOCOL* tcg2 = nullptr;
  EFI_STATUS status = boot_services->LocateProtocol(
      const_cast<EFI_GUID*>(&EFI_TCG2_PROTOCOL_GUID), nullptr, reinterpret_cast<void**>(&tcg2));
  if (status != EFI_SUCCESS || tcg2 == nullptr) {
    return;
  }
  EFI_PHYSICAL_ADDRESS location;
  EFI_PHYSICAL_ADDRESS last_entry;
  uint8_t format;
  if (!locate_event_log(tcg2, &location, &last_entry, &format)) {
    return;
  }
  // The stub reaches memory through 32-bit addresses only: a log above 4 GiB,
  // or a last entry before the log's start, is no log that it can copy.
  if ((location >> 32) != 0 || (last_entry >> 32) != 0 ||
      (last_entry != 0 && last_entry < location)) {
    return;
  }
  const uint8_t* log = address_pointer(location);
  const uint8_t* last = address_pointer(last_entry);
  // An empty log has no identifier event to read.
  algorithm_list list = {nullptr, 0};
  if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 && last_entry != 0) {
    list = read_algorithm_list(log);
  }

  uint64_t log_size = 0;
  if (last_entry != 0) {
    // A format 2 log's first event is a TCG_PCR_EVENT, also when it is the last.
    uint32_t last_length = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 && last != log
                               ? format2_event_length(list, last)
                               : format1_event_length(last);
    log_size = static_cast<uint32_t>(last_entry - location) + uint64_t(last_length);
  }
  if (log_size > UINT32_MAX - TPM_EVENT_LOG_TABLE_EXTRA) {
    return;
  }
  // Nothing bounds the last event but the firmware's memory: an event that
  // claims more than the log holds would have the copy read past it.
  if (log_size != 0 && !range_in_firmware_memory(location, location + log_size)) {
    return;
  }

  tpm_event_log_table* table = nullptr;
  uint32_t table_size = static_cast<uint32_t>(log_size) + TPM_EVENT_LOG_TABLE_EXTRA;
  status = boot_services->AllocatePool(EfiACPIReclaimMemory, table_size,
                                       reinterpret_cast<void**>(&table));
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }
  uint32_t final_size = 0;
  if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
    final_size = final_events_size(list);
  }
  memset(table, 0, table_size);
  table->log_size = static_cast<uint32_t>(log_size);
  table->final_events_size = final_size;
  table->log_format = format;
  memcpy(table->log, log, static_cast<uint32_t>(log_size));

  status = boot_services->InstallConfigurationTable(
      const_cast<EFI_GUID*>(&tpm_event_log_table_guid), table);
  if (status != EFI_SUCCESS) {
    boot_services->FreePool(table);
  }
}
