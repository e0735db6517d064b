// Page allocation for the tests until the stub's own page routines and the
// fake firmware's page space below 4 GiB are in the tree: allocate_pages_below
// and free_pages_range as the stub defines them, over AllocatePages and
// FreePages services that hand out pages below 4 GiB on every host.
#pragma once

#include <stdint.h>

#include "fake_firmware/fake_firmware.h"

namespace stand_in {

// Replaces the firmware's AllocatePages and FreePages; calls are recorded
// under those names and honour scripted statuses and refused allocations.
void use_low_pages(fake_firmware::firmware& fw);
// Pages handed out and not yet freed (address -> page count).
int low_page_runs_in_use();
// Releases every run; called when a test ends.
void release_low_pages();

}  // namespace stand_in
