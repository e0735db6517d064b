// EFI_TCG2_PROTOCOL (TCG EFI Protocol Specification) and the records that
// cross it: the capability structure has the natural layout of the UEFI
// calling convention, the event header and event are packed.
#pragma once

#include "efi/uefi/types.h"

// Describes measuring data into a TPM through the firmware. A caller fills an EFI_TCG2_EVENT with
// the PCR and event type and passes it, with the data to hash, to HashLogExtendEvent, which
// extends the PCR and logs the event. For EV_EVENT_TAG, the event bytes start with a
// TCG_PCClientTaggedEvent. Capability and bank calls report or choose the active hash algorithms.
// The static assertions guard both the padded and the packed layouts.
constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

// As an argument to GetEventLog this names one format, while SupportedEventLogs combines the same
// values as bits: 0x3 means both.
typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;

// HashLogExtendEvent flags.
constexpr UINT64 EFI_TCG2_EXTEND_ONLY = 0x1;
// Makes the firmware hash the data as a PE image, by the Authenticode rules, instead of as a flat
// run of bytes.
constexpr UINT64 PE_COFF_IMAGE = 0x10;

constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;

// TCG event types.
constexpr UINT32 EV_EVENT_TAG = 0x6;

typedef UINT32 TCG_PCRINDEX;
typedef UINT32 TCG_EVENTTYPE;

struct EFI_TCG2_VERSION {
  UINT8 Major;
  UINT8 Minor;
};

// Must not be packed: the first three members end at byte 5, and three padding bytes bring
// HashAlgorithmBitmap to 8. Likewise one byte after TPMPresentFlag brings MaxCommandSize to 18.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
  // Set by the caller to the size of its buffer before GetCapability, so the firmware knows how
  // much it may write.
  UINT8 Size;
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  UINT32 HashAlgorithmBitmap;
  UINT32 SupportedEventLogs;
  BOOLEAN TPMPresentFlag;
  UINT16 MaxCommandSize;
  UINT16 MaxResponseSize;
  UINT32 ManufacturerID;
  UINT32 NumberOfPcrBanks;
  UINT32 ActivePcrBanks;
};
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36, "TCG2 capability size");
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8 &&
                  offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12 &&
                  offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16 &&
                  offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxCommandSize) == 18 &&
                  offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxResponseSize) == 20 &&
                  offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ManufacturerID) == 24 &&
                  offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, NumberOfPcrBanks) == 28 &&
                  offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks) == 32,
              "TCG2 capability offsets");

// Without packing, PCRIndex would move from byte 6 to 8 and the header would grow from 14 to 16
// bytes, so the firmware would misread it.
struct __attribute__((packed)) EFI_TCG2_EVENT_HEADER {
  // Covers this header alone, 14 bytes, and not the Size before it or the event data after it.
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14, "packed TCG2 event header");
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, HeaderVersion) == 4 &&
                  offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex) == 6 &&
                  offsetof(EFI_TCG2_EVENT_HEADER, EventType) == 10,
              "packed TCG2 event header offsets");

// Event adds nothing to sizeof, so allocate 18 bytes plus the data. A tagged event with 20 data
// bytes needs 18 + 8 + 20 = 46, and Size is then 46.
struct __attribute__((packed)) EFI_TCG2_EVENT {
  UINT32 Size;  // the whole event, Event[] included
  EFI_TCG2_EVENT_HEADER Header;
  UINT8 Event[];
};
static_assert(sizeof(EFI_TCG2_EVENT) == 18 && offsetof(EFI_TCG2_EVENT, Header) == 4 &&
                  offsetof(EFI_TCG2_EVENT, Event) == 18,
              "packed TCG2 event");

// TCG PC Client tagged event: the event data of an EV_EVENT_TAG event.
struct __attribute__((packed)) TCG_PCClientTaggedEvent {
  UINT32 taggedEventID;
  // Counts only the bytes of taggedEventData, without the 8 bytes of ID and size.
  UINT32 taggedEventDataSize;
  UINT8 taggedEventData[];
};
static_assert(sizeof(TCG_PCClientTaggedEvent) == 8 &&
                  offsetof(TCG_PCClientTaggedEvent, taggedEventData) == 8,
              "packed tagged event");

struct EFI_TCG2_PROTOCOL {
  EFI_STATUS(EFIAPI* GetCapability)(EFI_TCG2_PROTOCOL* This,
                                    EFI_TCG2_BOOT_SERVICE_CAPABILITY* ProtocolCapability);
  // EventLogLastEntry is the address where the last entry starts, not the end of the log, so that
  // entry must be parsed to find the end.
  EFI_STATUS(EFIAPI* GetEventLog)(EFI_TCG2_PROTOCOL* This,
                                  EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                  EFI_PHYSICAL_ADDRESS* EventLogLocation,
                                  EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                  BOOLEAN* EventLogTruncated);
  // DataToHash is a 64-bit physical address even where pointers have 32 bits, so a pointer must be
  // widened without sign extension.
  EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_TCG2_PROTOCOL* This, UINT64 Flags,
                                         EFI_PHYSICAL_ADDRESS DataToHash,
                                         UINT64 DataToHashLen, EFI_TCG2_EVENT* EfiTcgEvent);
  EFI_STATUS(EFIAPI* SubmitCommand)(EFI_TCG2_PROTOCOL* This, UINT32 InputParameterBlockSize,
                                    UINT8* InputParameterBlock,
                                    UINT32 OutputParameterBlockSize,
                                    UINT8* OutputParameterBlock);
  EFI_STATUS(EFIAPI* GetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32* ActivePcrBanks);
  // The change takes effect only after a restart; GetResultOfSetActivePcrBanks then reports how
  // the request ended.
  EFI_STATUS(EFIAPI* SetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32 ActivePcrBanks);
  EFI_STATUS(EFIAPI* GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL* This,
                                                   UINT32* OperationPresent,
                                                   UINT32* Response);
};
EFI_LAYOUT_SIZE(EFI_TCG2_PROTOCOL, 28);
EFI_LAYOUT_OFFSET(EFI_TCG2_PROTOCOL, HashLogExtendEvent, 8);
EFI_LAYOUT_OFFSET(EFI_TCG2_PROTOCOL, GetResultOfSetActivePcrBanks, 24);
