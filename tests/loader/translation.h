// Identity mappings with caches on, as a firmware leaves them, for entering
// the boot image's re-entry with translation on in SVC or in HYP mode.
#pragma once

#include <stdint.h>

// Short-descriptor sections over 4 GiB at table (16 KiB aligned): RAM of the
// virt board ([0x40000000, 0x80000000)) cacheable, the rest strongly ordered;
// then SCTLR.M, C and I.
void enable_svc_translation(uint32_t table);
// Long-descriptor 1 GiB blocks for HYP mode at table (32-byte aligned): the
// first GiB device memory, the rest normal write-back; then HSCTLR.M, C and I.
void enable_hyp_translation(uint32_t table);
