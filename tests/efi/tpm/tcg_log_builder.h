// TPM event logs in the TCG PC Client layouts, built byte by byte: the
// specification-identifier event, TCG_PCR_EVENT and TCG_PCR_EVENT2 records,
// and the firmware's final-events table.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

struct tcg_algorithm {
  uint16_t id;
  uint16_t digest_size;
};
constexpr tcg_algorithm TPM_ALG_SHA1 = {0x0004, 20};
constexpr tcg_algorithm TPM_ALG_SHA256 = {0x000b, 32};
constexpr tcg_algorithm TPM_ALG_SHA384 = {0x000c, 48};

class tcg_log {
 public:
  std::vector<uint8_t> bytes;
  std::vector<size_t> events;  // where each event starts

  // A TCG_PCR_EVENT of type EV_NO_ACTION whose data is a
  // TCG_EfiSpecIDEventStruct listing the algorithms. claimed_count, when not
  // negative, replaces numberOfAlgorithms (the list written stays the same).
  tcg_log& spec_id_event(const std::vector<tcg_algorithm>& algorithms,
                         const char* signature = "Spec ID Event03", int64_t claimed_count = -1) {
    begin_event();
    put32(0);  // PCRIndex
    put32(3);  // EV_NO_ACTION
    put_zeros(20);
    put32(static_cast<uint32_t>(29 + 4 * algorithms.size()));
    char text[16] = {};
    memcpy(text, signature, std::min(strlen(signature), sizeof(text)));
    bytes.insert(bytes.end(), text, text + sizeof(text));
    put32(0);  // platformClass
    bytes.push_back(0);  // specVersionMinor
    bytes.push_back(2);  // specVersionMajor
    bytes.push_back(0);  // specErrata
    bytes.push_back(2);  // uintnSize
    put32(claimed_count < 0 ? static_cast<uint32_t>(algorithms.size())
                            : static_cast<uint32_t>(claimed_count));
    for (const tcg_algorithm& algorithm : algorithms) {
      put16(algorithm.id);
      put16(algorithm.digest_size);
    }
    bytes.push_back(0);  // vendorInfoSize
    return *this;
  }

  // A TCG_PCR_EVENT with event_size data bytes.
  tcg_log& pcr_event(uint32_t pcr, uint32_t type, uint32_t event_size) {
    begin_event();
    put32(pcr);
    put32(type);
    put_pattern(20);
    put32(event_size);
    put_pattern(event_size);
    return *this;
  }

  // A TCG_PCR_EVENT2 with one digest per algorithm given and event_size data
  // bytes; digest_count, when not negative, replaces the count written.
  tcg_log& pcr_event2(uint32_t pcr, uint32_t type, const std::vector<tcg_algorithm>& digests,
                      uint32_t event_size, int64_t digest_count = -1) {
    begin_event();
    put32(pcr);
    put32(type);
    put32(digest_count < 0 ? static_cast<uint32_t>(digests.size())
                           : static_cast<uint32_t>(digest_count));
    for (const tcg_algorithm& digest : digests) {
      put16(digest.id);
      put_pattern(digest.digest_size);
    }
    put32(event_size);
    put_pattern(event_size);
    return *this;
  }

  // An event record's bytes written as they are (a header that claims more
  // data than follows, for instance).
  tcg_log& raw_event(const std::vector<uint8_t>& record) {
    begin_event();
    bytes.insert(bytes.end(), record.begin(), record.end());
    return *this;
  }

  size_t last_event() const { return events.back(); }

  void put16(uint32_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
  }
  void put32(uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  void put64(uint64_t value) {
    put32(static_cast<uint32_t>(value));
    put32(static_cast<uint32_t>(value >> 32));
  }

 private:
  void begin_event() { events.push_back(bytes.size()); }
  void put_zeros(size_t count) { bytes.insert(bytes.end(), count, 0); }
  void put_pattern(size_t count) {
    for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(0x40 + bytes.size()));
  }
};

// EFI_TCG2_FINAL_EVENTS_TABLE: Version 1, NumberOfEvents, then the events.
inline std::vector<uint8_t> final_events_table(uint64_t number_of_events, const tcg_log& events) {
  tcg_log table;
  table.put64(1);
  table.put64(number_of_events);
  table.bytes.insert(table.bytes.end(), events.bytes.begin(), events.bytes.end());
  return table.bytes;
}
