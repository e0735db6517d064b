#include "efi/random_seed.h"

#include "efi/configuration_table.h"
#include "efi/console.h"
#include "efi/string_routines.h"
#include "efi/uefi/protocols/rng.h"
#include "efi/uefi/system_table.h"

namespace {

constexpr CHAR16 RANDOM_SEED_VARIABLE[] = u"RandomSeed";

EFI_RNG_PROTOCOL* locate_generator(EFI_BOOT_SERVICES* boot_services) {
  EFI_RNG_PROTOCOL* rng = nullptr;
  EFI_STATUS status = boot_services->LocateProtocol(const_cast<EFI_GUID*>(&EFI_RNG_PROTOCOL_GUID),
                                                    nullptr, reinterpret_cast<void**>(&rng));
  return status == EFI_SUCCESS ? rng : nullptr;
}

// The size that the firmware reports for "RandomSeed"; its status is not
// looked at (0 when it reports none).
uint32_t random_seed_variable_size(EFI_RUNTIME_SERVICES* runtime_services) {
  UINTN size = 0;
  runtime_services->GetVariable(const_cast<CHAR16*>(RANDOM_SEED_VARIABLE),
                                const_cast<EFI_GUID*>(&seed_record_guid), nullptr, &size,
                                nullptr);
  return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

// The generator's 32 bytes: the raw algorithm first, the default one when the
// raw one is unsupported.
bool read_generator(EFI_RNG_PROTOCOL* rng, uint8_t* bytes) {
  EFI_STATUS status = rng->GetRNG(rng, const_cast<EFI_GUID*>(&EFI_RNG_ALGORITHM_RAW),
                                  SEED_GENERATOR_SIZE, bytes);
  if (status == EFI_UNSUPPORTED) {
    status = rng->GetRNG(rng, nullptr, SEED_GENERATOR_SIZE, bytes);
  }
  return status == EFI_SUCCESS;
}

// Reads "RandomSeed" into its stretch of reserved bytes and deletes it; the
// bytes gathered, or 0 with the stretch wiped.
uint32_t take_random_seed_variable(EFI_RUNTIME_SERVICES* runtime_services, uint8_t* stretch,
                                   uint32_t reserved) {
  UINTN size = reserved;
  EFI_STATUS status = runtime_services->GetVariable(
      const_cast<CHAR16*>(RANDOM_SEED_VARIABLE), const_cast<EFI_GUID*>(&seed_record_guid),
      nullptr, &size, stretch);
  if (status == EFI_SUCCESS) {
    status = runtime_services->SetVariable(const_cast<CHAR16*>(RANDOM_SEED_VARIABLE),
                                           const_cast<EFI_GUID*>(&seed_record_guid), 0, 0,
                                           nullptr);
  }
  // A size beyond the stretch would make the record claim bytes it does not hold.
  if (status != EFI_SUCCESS || size > reserved) {
    memset(stretch, 0, reserved);
    return 0;
  }
  return static_cast<uint32_t>(size);
}

void warn_seed_dropped(const char* message, const seed_record* earlier) {
  log_message(message);
  if (earlier != nullptr) {
    log_message(EFI_LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
  }
}

void give_back(EFI_BOOT_SERVICES* boot_services, seed_record* record, uint32_t block_size) {
  memset(record, 0, block_size);
  boot_services->FreePool(record);
}

}  // namespace

void gather_random_seed() {
  EFI_BOOT_SERVICES* boot_services = firmware_system_table->BootServices;
  EFI_RUNTIME_SERVICES* runtime_services = firmware_system_table->RuntimeServices;

  EFI_RNG_PROTOCOL* rng = locate_generator(boot_services);
  uint32_t variable_size = random_seed_variable_size(runtime_services);
  if (rng == nullptr && variable_size == 0) {
    return;
  }

  auto* earlier = static_cast<seed_record*>(lookup_configuration_table(seed_record_guid));
  uint32_t earlier_size = 0;
  if (earlier != nullptr && earlier->size >= 1 && earlier->size <= SEED_EARLIER_LIMIT) {
    earlier_size = earlier->size;
  }

  // A block beyond 32 bits could not hold what would be written into it: it
  // is refused as the pool would refuse it.
  uint64_t block_size = sizeof(seed_record) + uint64_t(variable_size) +
                        (rng != nullptr ? SEED_GENERATOR_SIZE : 0) + earlier_size;
  seed_record* record = nullptr;
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
  if (block_size <= UINT32_MAX) {
    status = boot_services->AllocatePool(EfiACPIReclaimMemory, static_cast<UINTN>(block_size),
                                         reinterpret_cast<void**>(&record));
  }
  if (status != EFI_SUCCESS) {
    warn_seed_dropped(EFI_LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n",
                      earlier);
    return;
  }
  auto record_size = static_cast<uint32_t>(block_size);

  uint32_t count = 0;
  if (rng != nullptr && read_generator(rng, record->bytes)) {
    count = SEED_GENERATOR_SIZE;
  }
  if (variable_size > 0) {
    count += take_random_seed_variable(runtime_services, record->bytes + count, variable_size);
  }
  // Nothing gathered, or no table: the earlier seed, if any, stays as it was.
  if (count != 0) {
    if (earlier_size != 0) {
      memcpy(record->bytes + count, earlier->bytes, earlier_size);
      count += earlier_size;
    }
    record->size = count;
    status = boot_services->InstallConfigurationTable(const_cast<EFI_GUID*>(&seed_record_guid),
                                                      record);
  }
  if (count == 0 || status != EFI_SUCCESS) {
    give_back(boot_services, record, record_size);
    warn_seed_dropped(
        EFI_LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n",
        earlier);
    return;
  }
  // The earlier seed now lives on only in the installed record.
  if (earlier_size != 0) {
    memset(earlier->bytes, 0, earlier_size);
    boot_services->FreePool(earlier);
  }
}
