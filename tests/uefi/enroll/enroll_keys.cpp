// A small EFI application that enrolls our own Secure Boot keys in EDK2's
// variables (db, then KEK, then PK, which ends setup mode) and shuts the
// machine down, so that the variables file becomes a test fixture.
#include "efi/uefi/protocols/simple_text_output.h"
#include "efi/uefi/system_table.h"

extern "C" {
extern const uint8_t db_update[], db_update_end[];
extern const uint8_t kek_update[], kek_update_end[];
extern const uint8_t pk_update[], pk_update_end[];
EFI_STATUS enroll_keys(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);
}

namespace {

constexpr UINT32 ENROLL_ATTRIBUTES =
    0x27;  // non-volatile, boot and runtime, time-based authenticated
constexpr EFI_GUID EFI_IMAGE_SECURITY_DATABASE_GUID = {
    0xd719b2cb, 0x3d3a, 0x4596, {0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f}};

void say(EFI_SYSTEM_TABLE* system_table, const char16_t* text) {
  system_table->ConOut->OutputString(system_table->ConOut, const_cast<CHAR16*>(text));
}

bool enroll(EFI_SYSTEM_TABLE* system_table, const char16_t* name, EFI_GUID guid,
            const uint8_t* start, const uint8_t* end) {
  EFI_STATUS status = system_table->RuntimeServices->SetVariable(
      const_cast<CHAR16*>(name), &guid, ENROLL_ATTRIBUTES, UINTN(end - start),
      const_cast<uint8_t*>(start));
  say(system_table, name);
  say(system_table, status == EFI_SUCCESS ? u": enrolled\r\n" : u": refused\r\n");
  return status == EFI_SUCCESS;
}

}  // namespace

EFI_STATUS enroll_keys(EFI_HANDLE, EFI_SYSTEM_TABLE* system_table) {
  bool good =
      enroll(system_table, u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, db_update, db_update_end) &&
      enroll(system_table, u"KEK", EFI_GLOBAL_VARIABLE, kek_update, kek_update_end) &&
      enroll(system_table, u"PK", EFI_GLOBAL_VARIABLE, pk_update, pk_update_end);
  say(system_table, good ? u"enroll-keys: done\r\n" : u"enroll-keys: FAILED\r\n");
  system_table->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_LOAD_ERROR;
}
