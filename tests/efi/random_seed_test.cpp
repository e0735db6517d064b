/*
 * Drives gather_random_seed, which joins bytes from the firmware's generator, the RandomSeed
 * variable and an earlier boot stage's table into one record and publishes it as a configuration
 * table. Each test plants some of these sources in the fake firmware, makes chosen services fail,
 * runs the function once or once per row, and then inspects the published record, live pool,
 * recorded calls and console. The block is sized for all usable sources before any is read, so it
 * can be larger than the seed it ends up holding. The record's size field counts only the bytes
 * really gathered.
 */
#include "efi/random_seed.h"

#include <gtest/gtest.h>

#include <memory>

#include "efi/configuration_table.h"
#include "fake_firmware/fake_rng.h"
#include "test_support.h"

namespace {

const std::string ALLOCATION_WARNING = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::string NOTHING_GATHERED_WARNING =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const std::string RETAINING_WARNING = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// Byte i is first + i modulo 256, so long runs wrap. Different first bytes let a test tell which
// source a stretch of the joined seed came from.
std::vector<uint8_t> counting_bytes(uint8_t first, size_t count) {
  std::vector<uint8_t> result(count);
  for (size_t i = 0; i < count; ++i) result[i] = static_cast<uint8_t>(first + i);
  return result;
}

class random_seed : public efi_test {
 protected:
  // The generator exists only once a test asks for it. A test that never calls this runs on
  // firmware without one, so tests that need it call generator() before gathering even when they
  // ignore the result.
  fake_firmware::rng_device& generator() {
    if (!rng_) rng_ = std::make_unique<fake_firmware::rng_device>(firmware);
    return *rng_;
  }

  void set_random_seed_variable(const std::vector<uint8_t>& value) {
    firmware.set_variable(u"RandomSeed", seed_record_guid,
                          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, value);
  }

  // An earlier boot stage's seed table in firmware pool, installed.
  seed_record* install_earlier_seed(uint32_t size, uint8_t first_byte) {
    // A record is a 32-bit size followed by the seed bytes, hence 4 + size.
    void* block = nullptr;
    firmware.boot_services()->AllocatePool(EfiACPIReclaimMemory, 4 + size, &block);
    auto* earlier = static_cast<seed_record*>(block);
    earlier->size = size;
    std::vector<uint8_t> value = counting_bytes(first_byte, size);
    // With size 0 the vector's data pointer may be null, which memcpy must not be given even for a
    // length of 0.
    if (size != 0) memcpy(earlier->bytes, value.data(), size);
    firmware.add_configuration_table(seed_record_guid, earlier);
    // Forgets the allocation made here, so that later checks on AllocatePool see just the calls of
    // gather_random_seed. Whatever a test wants to count has to happen after this helper.
    firmware.clear_calls();
    return earlier;
  }

  const seed_record* published() const {
    return static_cast<const seed_record*>(lookup_configuration_table(seed_record_guid));
  }
  // Reads through published() without a null check, so tests assert that a record is published
  // first. It returns the counted bytes only; stretches of the block behind them are read by
  // pointer.
  std::vector<uint8_t> published_bytes() const {
    const seed_record* record = published();
    return std::vector<uint8_t>(record->bytes, record->bytes + record->size);
  }
  // The size asked of AllocatePool, which shows the room reserved and not how much of it was
  // filled.
  size_t block_size(const void* block) const { return firmware.live_pool().at(const_cast<void*>(block)); }

  // Built on the base fixture's firmware and destroyed before it, because members of the derived
  // class go first.
  std::unique_ptr<fake_firmware::rng_device> rng_;
};

// A GetVariable whose size query reports a size that no variable of the fake
// could have.
EFI_STATUS EFIAPI huge_random_seed(CHAR16*, EFI_GUID*, UINT32*, UINTN* size, VOID*) {
  // Recorded before the size is overwritten, so the call shows what the caller passed in.
  fake_firmware::firmware::current().record("GetVariable", {*size});
  *size = 0xfffffff0u;
  return EFI_BUFFER_TOO_SMALL;
}

// A GetVariable that reports 16 bytes, then fails the read after writing.
EFI_STATUS EFIAPI failing_random_seed_read(CHAR16*, EFI_GUID*, UINT32*, UINTN* size, VOID* data) {
  fake_firmware::firmware::current().record("GetVariable", {*size});
  // A null buffer marks the size query; the second call brings a buffer and is the read.
  if (data == nullptr) {
    *size = 16;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Fills the whole stretch before failing, so bytes that the caller forgot to wipe would show as
  // 0x77.
  memset(data, 0x77, *size);
  return EFI_DEVICE_ERROR;
}

// A GetVariable that reports 8 bytes, then claims 9 were read into 8.
EFI_STATUS EFIAPI growing_random_seed(CHAR16*, EFI_GUID*, UINT32*, UINTN* size, VOID* data) {
  fake_firmware::firmware::current().record("GetVariable", {*size});
  if (data == nullptr) {
    *size = 8;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Writes just the bytes offered. The ninth byte is claimed through the size and never written.
  memset(data, 0x77, *size);
  *size = 9;
  return EFI_SUCCESS;
}

}  // namespace

TEST_F(random_seed, no_source_changes_nothing) {
  seed_record* earlier = install_earlier_seed(16, 0x10);
  gather_random_seed();
  // An earlier table alone is no reason to build a new block: without a generator or a variable it
  // stays installed, untouched and still allocated.
  EXPECT_EQ(firmware.count_calls("AllocatePool"), 0);
  EXPECT_TRUE(firmware.console_pieces().empty());
  EXPECT_EQ(published(), earlier);
  EXPECT_EQ(earlier->size, 16u);
  EXPECT_EQ(std::vector<uint8_t>(earlier->bytes, earlier->bytes + 16), counting_bytes(0x10, 16));
  EXPECT_EQ(firmware.live_pool().count(earlier), 1u);
}

TEST_F(random_seed, generator_requests) {
  struct row {
    const char* name;
    EFI_STATUS raw_status;
    EFI_STATUS default_status;
    std::vector<std::string> requests;
    bool gathered;
  };
  // Only EFI_UNSUPPORTED for the raw algorithm leads to a second request with the default one. Any
  // other failure ends the attempt, even where the default algorithm would have worked, as the
  // last row shows.
  const row rows[] = {
      {"raw algorithm", EFI_SUCCESS, EFI_SUCCESS, {"raw 32"}, true},
      {"default algorithm only", EFI_UNSUPPORTED, EFI_SUCCESS, {"raw 32", "default 32"}, true},
      {"default algorithm fails too", EFI_UNSUPPORTED, EFI_DEVICE_ERROR,
       {"raw 32", "default 32"}, false},
      {"another failure: no second request", EFI_DEVICE_ERROR, EFI_SUCCESS, {"raw 32"}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    generator().requests.clear();
    generator().next_byte = 0xa0;
    // Installing a null table removes the entry. Without this the record published by the previous
    // row would be found as an earlier seed and joined to this row's bytes.
    firmware.boot_services()->InstallConfigurationTable(const_cast<EFI_GUID*>(&seed_record_guid),
                                                        nullptr);
    firmware.clear_calls();
    firmware.clear_console();
    generator().raw_status = r.raw_status;
    generator().default_status = r.default_status;
    // Records published by previous rows stay allocated, so the failing rows compare with the
    // count at this point and not with zero.
    size_t pool_blocks = firmware.live_pool().size();
    gather_random_seed();
    EXPECT_EQ(generator().requests, r.requests);
    if (r.gathered) {
      ASSERT_NE(published(), nullptr);
      EXPECT_EQ(published_bytes(), counting_bytes(0xa0, 32));
      // 4 bytes of size field and 32 generator bytes, with nothing reserved for the absent
      // sources.
      EXPECT_EQ(block_size(published()), 36u);
      EXPECT_EQ(firmware.calls_of("AllocatePool").at(0).arguments[0], EfiACPIReclaimMemory);
      EXPECT_TRUE(firmware.console_pieces().empty());
    } else {
      EXPECT_EQ(published(), nullptr);
      // The block is allocated before the generator is asked, so a failure has to give it back.
      EXPECT_EQ(firmware.live_pool().size(), pool_blocks);
      EXPECT_EQ(firmware.console_utf8(), NOTHING_GATHERED_WARNING);
    }
  }
}

TEST_F(random_seed, failed_generator_leaves_the_variable_at_offset_4) {
  generator().raw_status = EFI_DEVICE_ERROR;
  set_random_seed_variable(counting_bytes(0x30, 16));
  gather_random_seed();
  ASSERT_NE(published(), nullptr);
  EXPECT_EQ(published_bytes(), counting_bytes(0x30, 16));
  // Room for the generator's 32 bytes was reserved before it failed. The variable's 16 bytes then
  // take the front of the seed, and the block keeps its 52 bytes while the record's size says 16.
  EXPECT_EQ(block_size(published()), 4u + 16 + 32);
  EXPECT_EQ(firmware.find_variable(u"RandomSeed", seed_record_guid), nullptr);
  // The size query: data size 0, no attributes, no buffer.
  auto query = firmware.calls_of("GetVariable").at(0);
  EXPECT_EQ(query.arguments[2], 0u);
  EXPECT_EQ(query.arguments[4], 0u);
  // Attributes 0, size 0 and no data are how UEFI deletes a variable, so a seed that was read is
  // not there for the next boot.
  auto deletion = firmware.calls_of("SetVariable").at(0);
  EXPECT_EQ(deletion.arguments[2], 0u);
  EXPECT_EQ(deletion.arguments[3], 0u);
  EXPECT_EQ(deletion.arguments[4], 0u);
}

TEST_F(random_seed, all_three_sources_in_order) {
  generator();
  set_random_seed_variable(counting_bytes(0x00, 64));
  seed_record* earlier = install_earlier_seed(100, 0x10);
  firmware.script_status("FreePool", EFI_SUCCESS);  // keeps the earlier block readable
  gather_random_seed();
  ASSERT_NE(published(), nullptr);
  ASSERT_NE(published(), earlier);
  // 32 generator bytes, 64 from the variable and 100 from the earlier table; the size field itself
  // is not counted.
  EXPECT_EQ(published()->size, 196u);
  EXPECT_EQ(published_bytes(), joined({counting_bytes(0xa0, 32), counting_bytes(0x00, 64),
                                       counting_bytes(0x10, 100)}));
  EXPECT_EQ(block_size(published()), 4u + 64 + 32 + 100);
  // The earlier table: seed bytes wiped, size kept, freed.
  EXPECT_EQ(earlier->size, 100u);
  EXPECT_EQ(std::vector<uint8_t>(earlier->bytes, earlier->bytes + 100),
            std::vector<uint8_t>(100, 0));
  auto frees = firmware.calls_of("FreePool");
  // Exactly one free, and it is the earlier block: the new one now belongs to the configuration
  // table and must stay allocated.
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0].arguments[0], reinterpret_cast<uintptr_t>(earlier));
  EXPECT_TRUE(firmware.console_pieces().empty());
}

TEST_F(random_seed, earlier_seed_sizes) {
  struct row {
    uint32_t size;
    bool taken;
  };
  // Both edges of the accepted range, 1 to 512 bytes. An earlier seed outside it adds nothing to
  // the block's size or to the seed.
  const row rows[] = {{0, false}, {1, true}, {512, true}, {513, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.size);
    firmware.boot_services()->InstallConfigurationTable(const_cast<EFI_GUID*>(&seed_record_guid),
                                                        nullptr);
    generator();
    seed_record* earlier = install_earlier_seed(r.size, 0x55);
    // Counted with the earlier block already allocated. If it is taken, one block comes and one
    // goes, leaving the count equal; if it is ignored, the new block makes one more.
    size_t pool_blocks = firmware.live_pool().size();
    gather_random_seed();
    ASSERT_NE(published(), nullptr);
    EXPECT_NE(published(), earlier);
    EXPECT_EQ(published()->size, 32u + (r.taken ? r.size : 0));
    EXPECT_EQ(block_size(published()), 4u + 32 + (r.taken ? r.size : 0));
    if (r.taken) {
      // The earlier bytes follow the generator's 32, as no variable lies between them.
      EXPECT_EQ(std::vector<uint8_t>(published()->bytes + 32, published()->bytes + 32 + r.size),
                counting_bytes(0x55, r.size));
      EXPECT_EQ(firmware.live_pool().count(earlier), 0u);
      EXPECT_EQ(firmware.live_pool().size(), pool_blocks);
    } else {
      // Replaced in the configuration table, yet neither wiped nor freed.
      EXPECT_EQ(firmware.live_pool().count(earlier), 1u);
      EXPECT_EQ(earlier->size, r.size);
      EXPECT_EQ(std::vector<uint8_t>(earlier->bytes, earlier->bytes + r.size),
                counting_bytes(0x55, r.size));
      EXPECT_EQ(firmware.live_pool().size(), pool_blocks + 1);
    }
  }
}

TEST_F(random_seed, refused_deletion_wipes_and_drops_the_variable) {
  set_random_seed_variable(counting_bytes(0x30, 16));
  // If the variable can't be deleted, its bytes could be read again at the next boot, so they must
  // not count as seed. With no generator present nothing else is left to publish.
  firmware.script_status("SetVariable", EFI_WRITE_PROTECTED);
  firmware.script_status("FreePool", EFI_SUCCESS);  // keeps the block readable
  gather_random_seed();
  EXPECT_EQ(published(), nullptr);
  auto frees = firmware.calls_of("FreePool");
  ASSERT_EQ(frees.size(), 1u);
  auto* block = reinterpret_cast<const uint8_t*>(frees[0].arguments[0]);
  // The first 20 bytes are the size field and the variable's 16 bytes. The remaining 32 were
  // reserved for the generator and never filled.
  EXPECT_EQ(std::vector<uint8_t>(block, block + 20), std::vector<uint8_t>(20, 0));
  EXPECT_EQ(firmware.console_utf8(), NOTHING_GATHERED_WARNING);
}

TEST_F(random_seed, refused_read_wipes_the_stretch_and_keeps_the_generator_bytes) {
  generator();
  // Swaps the service in the fake's runtime table, so both the size query and the read land in the
  // failing function.
  firmware.runtime_services()->GetVariable = failing_random_seed_read;
  gather_random_seed();
  ASSERT_NE(published(), nullptr);
  EXPECT_EQ(published_bytes(), counting_bytes(0xa0, 32));
  EXPECT_EQ(block_size(published()), 4u + 16 + 32);
  // The variable's stretch begins right after the generator's bytes. It lies beyond the published
  // size, so it has to be read by pointer to see that the 0x77 fill is gone.
  const uint8_t* stretch = published()->bytes + 32;
  EXPECT_EQ(std::vector<uint8_t>(stretch, stretch + 16), std::vector<uint8_t>(16, 0));
  // Deletion comes only after a successful read; a variable that could not be read is left in
  // place.
  EXPECT_EQ(firmware.count_calls("SetVariable"), 0);
}

TEST_F(random_seed, a_read_that_claims_more_than_its_stretch_is_not_counted) {
  generator();
  firmware.runtime_services()->GetVariable = growing_random_seed;
  // The fake holds no such variable, so a real deletion could fail. Scripted success leaves the
  // claimed size as the one reason for not counting the bytes.
  firmware.script_status("SetVariable", EFI_SUCCESS);
  gather_random_seed();
  ASSERT_NE(published(), nullptr);
  // Had the claim of 9 been believed, the size would be 41 and the seed would take in a byte that
  // was never read.
  EXPECT_EQ(published()->size, 32u);
  EXPECT_EQ(block_size(published()), 4u + 8 + 32);
  const uint8_t* stretch = published()->bytes + 32;
  EXPECT_EQ(std::vector<uint8_t>(stretch, stretch + 8), std::vector<uint8_t>(8, 0));
}

TEST_F(random_seed, refused_allocation_warns) {
  generator();
  firmware.refuse_allocation(1);
  gather_random_seed();
  EXPECT_EQ(published(), nullptr);
  EXPECT_EQ(firmware.console_utf8(), ALLOCATION_WARNING);

  // With an earlier table, of any size, the second warning follows.
  firmware.clear_console();
  // 513 bytes is too large to be joined, yet the table still counts as a seed that stays in force
  // when the new one fails.
  seed_record* earlier = install_earlier_seed(513, 0);
  // Set after the helper, whose own AllocatePool would otherwise use up the refusal.
  firmware.refuse_allocation(1);
  gather_random_seed();
  EXPECT_EQ(published(), earlier);
  EXPECT_EQ(firmware.console_utf8(), ALLOCATION_WARNING + RETAINING_WARNING);
}

TEST_F(random_seed, a_block_beyond_32_bits_is_not_asked_for) {
  generator();
  firmware.runtime_services()->GetVariable = huge_random_seed;
  gather_random_seed();
  // The block would need 4 + 32 + 0xfffffff0 = 0x100000014 bytes. Cut to 32 bits that is 0x14, far
  // too small for what would be written, so the sum is refused before the pool is asked.
  EXPECT_EQ(firmware.count_calls("AllocatePool"), 0);
  // The size is settled before any source is read, so the generator is not drawn on for a block
  // that can't exist.
  EXPECT_EQ(generator().requests.size(), 0u);
  EXPECT_EQ(firmware.console_utf8(), ALLOCATION_WARNING);
}

TEST_F(random_seed, refused_installation_wipes_the_block_and_keeps_the_earlier_table) {
  generator();
  set_random_seed_variable(counting_bytes(0x00, 8));
  seed_record* earlier = install_earlier_seed(10, 0x10);
  // The seed is complete by now, and only the last step fails. The variable has already been read
  // and deleted, so its bytes are gone for good, while the earlier table must come through
  // unchanged.
  firmware.script_status("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
  firmware.script_status("FreePool", EFI_SUCCESS);  // keeps the block readable
  gather_random_seed();
  EXPECT_EQ(published(), earlier);
  EXPECT_EQ(earlier->size, 10u);
  EXPECT_EQ(std::vector<uint8_t>(earlier->bytes, earlier->bytes + 10), counting_bytes(0x10, 10));
  EXPECT_EQ(firmware.find_variable(u"RandomSeed", seed_record_guid), nullptr);
  auto frees = firmware.calls_of("FreePool");
  // One free, of the new block. A second would mean that the earlier table, still installed, had
  // been released.
  ASSERT_EQ(frees.size(), 1u);
  auto* block = reinterpret_cast<const uint8_t*>(frees[0].arguments[0]);
  // 54 bytes: the 4-byte size field, 8 from the variable, 32 from the generator and 10 copied from
  // the earlier seed. All of them are zero before the block is freed.
  EXPECT_EQ(std::vector<uint8_t>(block, block + 4 + 8 + 32 + 10), std::vector<uint8_t>(54, 0));
  EXPECT_EQ(firmware.console_utf8(), NOTHING_GATHERED_WARNING + RETAINING_WARNING);
}
