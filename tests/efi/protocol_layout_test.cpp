// Layouts of firmware records whose packing differs from member to member:
// the TCG2 capability is natural, device-path nodes start at any byte, and
// file information is sized from its head, not from sizeof.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include "efi/uefi/protocols/device_path.h"
#include "efi/uefi/protocols/simple_file_system.h"
#include "efi/uefi/protocols/tcg2.h"

TEST(protocol_layout, tcg2_capability_has_the_natural_layout) {
  struct row {
    const char* field;
    size_t offset;
    size_t expected;
  };
  const row rows[] = {
      {"StructureVersion", offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, StructureVersion), 1},
      {"ProtocolVersion", offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ProtocolVersion), 3},
      {"HashAlgorithmBitmap", offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap), 8},
      {"SupportedEventLogs", offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, SupportedEventLogs), 12},
      {"TPMPresentFlag", offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag), 16},
      {"MaxCommandSize", offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxCommandSize), 18},
      {"MaxResponseSize", offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxResponseSize), 20},
      {"ManufacturerID", offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ManufacturerID), 24},
      {"NumberOfPcrBanks", offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, NumberOfPcrBanks), 28},
      {"ActivePcrBanks", offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks), 32},
  };
  for (const row& r : rows) {
    EXPECT_EQ(r.offset, r.expected) << r.field;
  }
  // The firmware checks Size against what it fills in.
  EXPECT_EQ(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY), 36u);
  // The event records stay packed.
  EXPECT_EQ(sizeof(EFI_TCG2_EVENT_HEADER), 14u);
  EXPECT_EQ(offsetof(EFI_TCG2_EVENT, Event), 18u);
}

TEST(protocol_layout, device_path_nodes_are_read_at_odd_addresses) {
  EXPECT_EQ(alignof(EFI_DEVICE_PATH_PROTOCOL), 1u);
  EXPECT_EQ(alignof(VENDOR_DEVICE_PATH), 1u);
  EXPECT_EQ(alignof(FILEPATH_DEVICE_PATH), 1u);

  // A vendor node and a file-path node behind one byte: both start at odd
  // addresses, as nodes behind an odd-length node do.
  alignas(8) uint8_t path[1 + 20 + 8] = {};
  const uint8_t vendor[20] = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0,
                              0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde,
                              1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t file_path[8] = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 8, 0, 'a', 0, 0, 0};
  memcpy(path + 1, vendor, sizeof(vendor));
  memcpy(path + 21, file_path, sizeof(file_path));

  const auto* vendor_node = reinterpret_cast<const VENDOR_DEVICE_PATH*>(path + 1);
  EXPECT_EQ(vendor_node->Header.Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(vendor_node->Header.Length[0], 20);
  EFI_GUID guid = vendor_node->Guid;
  EXPECT_EQ(guid.Data1, 0x12345678u);
  EXPECT_EQ(guid.Data2, 0x9abc);
  EXPECT_EQ(guid.Data3, 0xdef0);
  EXPECT_EQ(guid.Data4[7], 8);
  EXPECT_EQ(vendor_node->Guid.Data1, 0x12345678u);

  const auto* file_node = reinterpret_cast<const FILEPATH_DEVICE_PATH*>(path + 21);
  EXPECT_EQ(file_node->Header.SubType, MEDIA_FILEPATH_DP);
  EXPECT_EQ(file_node->PathName[0], u'a');
}

TEST(protocol_layout, file_information_head_is_80_bytes) {
  EXPECT_EQ(SIZE_OF_EFI_FILE_INFO, 80u);
  // sizeof counts one name unit and the tail padding.
  EXPECT_EQ(sizeof(EFI_FILE_INFO), 88u);
}
