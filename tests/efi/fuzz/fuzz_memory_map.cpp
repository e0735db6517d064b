// The walks over a firmware memory map, on arbitrary descriptors at an
// arbitrary stride of at least the structure's size: the runtime layout never
// copies past the runtime map, and the first-fit search and the kernel
// placement hand out only ranges that lie wholly below 4 GiB.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "efi/console.h"
#include "efi/kernel_placement.h"
#include "efi/options.h"
#include "efi/page_allocation.h"
#include "efi/runtime_map.h"
#include "fake_firmware/fake_firmware.h"
#include "fuzz/input_reader.h"

namespace {
constexpr uint64_t FOUR_GIB = 0x100000000ull;

// Here size need not be a multiple of stride, so the map may end in a partial descriptor, and room
// may be zero, which leaves no space for copies.
void check_runtime_layout(const uint8_t* bytes, size_t size, uint32_t stride, uint32_t room) {
  // Both blocks exactly their size, so that the sanitizer sees any overrun.
  std::unique_ptr<uint8_t[]> map(new uint8_t[size]);
  if (size != 0) memcpy(map.get(), bytes, size);
  std::unique_ptr<uint8_t[]> copies(new uint8_t[room * stride]);
  uint32_t count = 0;
  EFI_STATUS status = assign_runtime_virtual_addresses(
      map.get(), static_cast<uint32_t>(size), stride, copies.get(), room * stride, &count);
  // Running out of room is a legitimate answer, but even then the count may not exceed the
  // descriptors that fit.
  if (count > room || (status != EFI_SUCCESS && status != EFI_BUFFER_TOO_SMALL)) __builtin_trap();
  if (opt_novamap && count != 0) __builtin_trap();
}

// The input's descriptors are packed at the structure's own size; stride applies only to the map
// that the fake firmware hands out.
void check_placement(const uint8_t* bytes, size_t size, uint32_t stride, input_reader& reader) {
  fake_firmware::firmware firmware;
  firmware.memory().descriptor_size = stride;
  std::vector<fake_firmware::memory_range> ranges;
  for (size_t offset = 0; offset + sizeof(EFI_MEMORY_DESCRIPTOR) <= size;
       offset += sizeof(EFI_MEMORY_DESCRIPTOR)) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, bytes + offset, sizeof(d));
    // Only the type and the start's page alignment are tamed. Page counts stay arbitrary, so
    // ranges may overlap or run past the end of the address space.
    ranges.push_back({d.Type % 16, d.PhysicalStart & ~uint64_t(0xfff), d.NumberOfPages,
                      d.Attribute, d.VirtualStart});
  }
  firmware.memory().set_ranges(ranges);

  uint32_t request = reader.next(4);
  uint32_t alignment = 1u << (reader.next(1) % 32);
  uint32_t minimum = reader.next(4);
  uint32_t address = 0;
  if (allocate_first_fit_above(request, alignment, &address, minimum) == EFI_SUCCESS) {
    // Rounded in 64 bits because a request of 0xffffffff becomes 0x100000000, which would wrap to
    // 0 in 32 bits and let the range check pass.
    uint64_t rounded = (uint64_t(request) + 0xfff) & ~uint64_t(0xfff);
    // Pages are the smallest unit, so an alignment of, say, 16 must still give a page-aligned
    // address.
    uint64_t effective = alignment < 0x1000 ? 0x1000 : alignment;
    if (address + rounded > FOUR_GIB || address < minimum || address % effective != 0) {
      __builtin_trap();
    }
  }
  uint32_t kernel = 0, reserve = 0, reserve_size = 0;
  // Runs on the same map without freeing the range found above, so an earlier success leaves less
  // memory to place the kernel in.
  if (reserve_kernel_region(&kernel, &reserve, &reserve_size) == EFI_SUCCESS) {
    // The kernel must land 0x8000 past a 2 MiB boundary with its reserve starting 0x5000 lower: a
    // reserve at 0x40203000 goes with a kernel at 0x40208000.
    if (uint64_t(reserve) + reserve_size > FOUR_GIB || kernel != reserve + 0x5000 ||
        reserve % 0x200000 != 0x3000) {
      __builtin_trap();
    }
  }
  if (!firmware.live_pool().empty()) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_reader reader{data, size};
  // Gives 40 to 71 bytes; strides that are not a multiple of 8 put later descriptors at misaligned
  // addresses.
  uint32_t stride = sizeof(EFI_MEMORY_DESCRIPTOR) + reader.next(1) % 32;
  uint32_t room = reader.next(1) % 16;
  uint8_t flags = reader.next(1);
  opt_novamap = flags & 1;
  log_threshold = 7;
  std::vector<uint8_t> rest(reader.data, reader.data + reader.size);
  check_runtime_layout(rest.data(), rest.size(), stride, room);
  // The flag taken from the input is meant for the layout check alone, so it is cleared before
  // placement.
  opt_novamap = 0;
  // The first half supplies descriptors and the second the request, alignment and minimum, so the
  // two never share bytes: of 101 bytes, 50 go to the map and 51 to the reader.
  input_reader tail{reader.data + reader.size / 2, reader.size - reader.size / 2};
  check_placement(rest.data(), rest.size() / 2, stride, tail);
  return 0;
}
