// A small EFI application, started before the image, that asks the TCG2
// protocol for its event log and then measures one event. After the first
// GetEventLog the firmware keeps later events in its final-events table as
// well, so the image finds that table holding events when it copies the log.
#include "efi/uefi/protocols/simple_text_output.h"
#include "efi/uefi/protocols/tcg2.h"
#include "efi/uefi/system_table.h"

extern "C" EFI_STATUS log_event(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);

namespace {

constexpr UINT32 LOGGED_PCR = 8;
constexpr UINT32 EV_IPL = 0xd;
constexpr char EVENT_TEXT[] = "tarnu-test: before the image";

void say(EFI_SYSTEM_TABLE* system_table, const char16_t* text) {
  system_table->ConOut->OutputString(system_table->ConOut, const_cast<CHAR16*>(text));
}

}  // namespace

EFI_STATUS log_event(EFI_HANDLE, EFI_SYSTEM_TABLE* system_table) {
  EFI_TCG2_PROTOCOL* tcg2 = nullptr;
  EFI_GUID guid = EFI_TCG2_PROTOCOL_GUID;
  system_table->BootServices->LocateProtocol(&guid, nullptr, reinterpret_cast<VOID**>(&tcg2));
  if (tcg2 == nullptr) {
    say(system_table, u"log-event: no TCG2 protocol\r\n");
    return EFI_NOT_FOUND;
  }
  EFI_PHYSICAL_ADDRESS location = 0, last = 0;
  BOOLEAN truncated = 0;
  EFI_STATUS status =
      tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
  alignas(4) UINT8 buffer[sizeof(EFI_TCG2_EVENT) + sizeof(EVENT_TEXT)];  // every byte set below
  auto* event = reinterpret_cast<EFI_TCG2_EVENT*>(buffer);
  event->Size = sizeof(buffer);
  event->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
  event->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  event->Header.PCRIndex = LOGGED_PCR;
  event->Header.EventType = EV_IPL;
  for (UINT32 index = 0; index < sizeof(EVENT_TEXT); ++index) {
    event->Event[index] = static_cast<UINT8>(EVENT_TEXT[index]);
  }
  if (status == EFI_SUCCESS) {
    status = tcg2->HashLogExtendEvent(
        tcg2, 0, static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<uintptr_t>(event->Event)),
        sizeof(EVENT_TEXT), event);
  }
  say(system_table, status == EFI_SUCCESS ? u"log-event: logged\r\n" : u"log-event: FAILED\r\n");
  return status;
}
