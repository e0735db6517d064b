// Whether a range lies in memory that the firmware's memory map shows holding
// the firmware's own data, for records that the firmware hands over by
// address without a size to check them against.
#pragma once

#include <stdint.h>

// True when every byte of [start, end) lies in descriptors of the firmware's
// types (boot-services and runtime-services code and data, ACPI tables and
// NVS, reserved memory), adjacent in any map order; false when a byte lies in
// free, loader, unusable or device memory or in none at all, and when the map
// cannot be read.
bool range_in_firmware_memory(uint64_t start, uint64_t end);
