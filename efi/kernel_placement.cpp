#include "efi/kernel_placement.h"

#include "efi/console.h"
#include "efi/page_allocation.h"

EFI_STATUS reserve_kernel_region(uint32_t* kernel_address, uint32_t* reserve_address,
                                 uint32_t* reserve_size) {
  uint32_t allocation = 0;
  EFI_STATUS status = allocate_first_fit_above(KERNEL_ALLOCATION_SIZE,
                                               KERNEL_ALLOCATION_ALIGNMENT, &allocation, 0);
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }

  // The base rounds down when that keeps the region inside the allocation,
  // else up; the 2 MiB of slack in the allocation cover both.
  constexpr uint32_t base_mask = KERNEL_BASE_ALIGNMENT - 1;
  uint32_t base;
  if ((allocation & base_mask) <= KERNEL_SLACK_LIMIT) {
    base = allocation & ~base_mask;
  } else {
    base = (allocation + base_mask) & ~base_mask;
    log_message(EFI_LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
                allocation, base);
  }
  uint32_t region = base + KERNEL_REGION_OFFSET;

  // The pages around the region go back (none below when the region starts
  // the allocation).
  uint32_t region_end = region + KERNEL_REGION_SIZE;
  free_pages_range(region - allocation, allocation);
  free_pages_range(allocation + KERNEL_ALLOCATION_SIZE - region_end, region_end);

  *kernel_address = base + KERNEL_OFFSET;
  *reserve_address = region;
  *reserve_size = KERNEL_REGION_SIZE;
  log_message(EFI_LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
              *kernel_address, region);
  return EFI_SUCCESS;
}
