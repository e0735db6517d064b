#include "efi/tpm/measure.h"

#include "efi/string_routines.h"

#include "efi/console.h"
#include "efi/uefi/protocols/tcg2.h"
#include "efi/uefi/system_table.h"

const tagged_event_row tagged_event_descriptor[TAGGED_EVENT_COUNT] = {
    {9, 0x8f3b22ec, 13, "Tarnu initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {
constexpr uint32_t TAGGED_EVENT_HEADER_SIZE =
    sizeof(EFI_TCG2_EVENT) + sizeof(TCG_PCClientTaggedEvent);
static_assert(TAGGED_EVENT_HEADER_SIZE == 26, "tagged event header size");
}  // namespace

EFI_STATUS tpm_log_tagged_data(const void* data, uint32_t size, uint32_t index) {
  EFI_BOOT_SERVICES* boot_services = firmware_system_table->BootServices;
  EFI_TCG2_PROTOCOL* tcg2 = nullptr;
  boot_services->LocateProtocol(const_cast<EFI_GUID*>(&EFI_TCG2_PROTOCOL_GUID), nullptr,
                                reinterpret_cast<void**>(&tcg2));
  if (tcg2 == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (index >= TAGGED_EVENT_COUNT) {
    return EFI_INVALID_PARAMETER;
  }
  const tagged_event_row& row = tagged_event_descriptor[index];

  EFI_TCG2_EVENT* event = nullptr;
  EFI_STATUS status = boot_services->AllocatePool(
      EfiLoaderData, row.text_size + TAGGED_EVENT_HEADER_SIZE, reinterpret_cast<void**>(&event));
  if (status == EFI_SUCCESS) {
    event->Size = row.text_size + TAGGED_EVENT_HEADER_SIZE;
    event->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
    event->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
    event->Header.PCRIndex = row.pcr;
    event->Header.EventType = EV_EVENT_TAG;
    auto* tagged = reinterpret_cast<TCG_PCClientTaggedEvent*>(event->Event);
    tagged->taggedEventID = row.event_id;
    tagged->taggedEventDataSize = row.text_size;
    memcpy(tagged->taggedEventData, row.text, row.text_size);

    // Flags 0: a plain hash of the bytes, no PE/COFF image treatment.
    status = tcg2->HashLogExtendEvent(tcg2, 0,
                                      static_cast<EFI_PHYSICAL_ADDRESS>(
                                          reinterpret_cast<uintptr_t>(data)),
                                      size, event);
    boot_services->FreePool(event);
    if (status == EFI_SUCCESS) {
      return EFI_SUCCESS;
    }
  }
  log_message(EFI_LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n",
              static_cast<int>(index), status_for_log(status));
  return status;
}
