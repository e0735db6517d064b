// The random seed that the EFI stub handed over (table
// 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b: u32 size, then the seed):
//   seed=N             the table is ACPI reclaim memory for 4 + N bytes, its
//                      size N, its bytes not all zero
//   seed=none          no table
//   seed_part=OFFSET:SIZE:CRC   the seed's bytes [OFFSET, OFFSET + SIZE) have
//                      the CRC-32 CRC (the "RandomSeed" variable's value)
//   seed_variable=deleted   the firmware's runtime GetVariable finds no
//                      "RandomSeed", and finds "TarnuSeedWitness" (same GUID,
//                      set beside it for boot and runtime access)
#include "tests/kernel/checks.h"
#include "tests/kernel/console.h"
#include "tests/kernel/digest.h"
#include "tests/kernel/uefi.h"

namespace {

constexpr uefi_guid seed_record_guid = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
constexpr uint32_t HEAD_SIZE = 4;

void check_seed_part(uint32_t seed, uint32_t size) {
  option_value wanted, offset_text, rest, size_text, crc_text;
  if (!find_option(expectations(), "seed_part", &wanted)) {
    return;
  }
  uint32_t offset, part_size, crc;
  if (!split_option(wanted, ':', &offset_text, &rest) ||
      !split_option(rest, ':', &size_text, &crc_text) || !parse_number(offset_text, &offset) ||
      !parse_number(size_text, &part_size) || !parse_number(crc_text, &crc)) {
    check(false, "seed_part=OFFSET:SIZE:CRC readable");
    return;
  }
  check(offset <= size && part_size <= size - offset, "seed: the part lies within its size");
  if (offset <= size && part_size <= size - offset) {
    check_value(
        "seed: CRC-32 of the variable's part",
        crc32_update(0, reinterpret_cast<const uint8_t*>(seed + HEAD_SIZE + offset), part_size),
        crc);
  }
}

// "RandomSeed" once read is deleted: the firmware's runtime GetVariable no
// longer finds it, while it finds a variable set beside it in the same way.
void check_seed_variable_deleted(const entry_state& state, uint32_t system_table,
                                 const uefi_memory_map& map) {
  if (!text_option("seed_variable", "deleted")) {
    return;
  }
  if ((state.cpsr & CPSR_MODE_MASK) == CPSR_MODE_HYP) {
    check(false, "seed_variable=deleted: runtime services are called in SVC mode only");
    return;
  }
  uefi_variable_read seed, witness;
  bool called = uefi_runtime_get_variable(system_table, map, u"RandomSeed", seed_record_guid,
                                          &seed) &&
                uefi_runtime_get_variable(system_table, map, u"TarnuSeedWitness",
                                          seed_record_guid, &witness);
  check(called, "runtime GetVariable called with translation on");
  if (!called) {
    return;
  }
  print_field("  random-seed-status", seed.status);
  print_field("witness-status", witness.status);
  print_field("attributes", witness.attributes);
  print("\n");
  check_value("runtime GetVariable: the witness beside \"RandomSeed\" is found", witness.status,
              0);
  check_value("runtime GetVariable: \"RandomSeed\" deleted", seed.status, UEFI_NOT_FOUND);
}

}  // namespace

void check_uefi_seed(const entry_state& state, uint32_t system_table,
                     const uefi_memory_map& map) {
  check_seed_variable_deleted(state, system_table, map);
  option_value wanted;
  if (!find_option(expectations(), "seed", &wanted)) {
    return;
  }
  uint32_t seed = uefi_configuration_table(system_table, map, seed_record_guid);
  if (option_equals(wanted, "none")) {
    check(seed == 0, "no seed table");
    return;
  }
  uint32_t expected_size;
  if (!parse_number(wanted, &expected_size)) {
    check(false, "seed=N readable");
    return;
  }
  check(seed != 0, "seed table installed");
  if (seed == 0) {
    return;
  }
  uint32_t size = read_le32(seed);
  print_field("  seed", seed);
  print_field("size", size);
  print("\n");
  check_value("seed: size", size, expected_size);
  if (size != expected_size) {
    return;
  }
  check(uefi_memory_covered(map, seed, uint64_t(seed) + HEAD_SIZE + size,
                            uefi_type_bit(UEFI_ACPI_RECLAIM_MEMORY)),
        "seed table: ACPI reclaim memory for its size");
  const volatile uint8_t* bytes = reinterpret_cast<const volatile uint8_t*>(seed + HEAD_SIZE);
  uint32_t nonzero = 0;
  for (uint32_t index = 0; index < size; ++index) {
    nonzero += bytes[index] != 0;
  }
  check(nonzero != 0, "seed: not all zero");
  check_seed_part(seed, size);
}
