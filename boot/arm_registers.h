// Names of the ARM system-register fields, processor modes and CP15 operations
// that the boot core uses. Included by assembly and C++ alike: plain #defines.
#pragma once

// Program status register.
#define PSR_MODE_MASK 0x1f
#define PSR_MODE_USR 0x10
#define PSR_MODE_SVC 0x13
#define PSR_MODE_HYP 0x1a
#define PSR_MODE_SYS 0x1f           // System mode: privileged, without an SPSR
#define PSR_MODE_LOW_BITS 0x03      // both clear only in user mode (0x10)
#define PSR_F_BIT 0x40
#define PSR_I_BIT 0x80
#define PSR_A_BIT 0x100
#define PSR_T_BIT 0x20
#define PSR_SVC_MASKED (PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)  // 0xd3

// System control register (SCTLR, the CP15 control register).
#define SCTLR_M_BIT 0x1
#define SCTLR_A_BIT 0x2
#define SCTLR_C_BIT 0x4
#define SCTLR_W_BIT 0x8
#define SCTLR_BIT4 0x10
#define SCTLR_CP15BEN_BIT 0x20      // bit 5; on ARMv7 the CP15 barrier enable
#define SCTLR_ITD_BIT 0x80
#define SCTLR_SED_BIT 0x100
#define SCTLR_I_BIT 0x1000
#define SCTLR_RR_BIT 0x4000
#define SCTLR_WXN_BIT 0x80000
#define SCTLR_UWXN_BIT 0x100000
#define SCTLR_U_BIT 0x400000
#define SCTLR_TRE_BIT 0x10000000

// Hyp system control register.
#define HSCTLR_M_BIT 0x1
#define HSCTLR_C_BIT 0x4
#define HSCTLR_CP15BEN_BIT 0x20     // the CP15 barrier enable for HYP mode
#define HSCTLR_TE_BIT 0x40000000

// TTBCR fields cleared for short descriptors with TTBR0 only.
#define TTBCR_EAE_BIT 0x80000000
#define TTBCR_N_PD0_BITS 0x17

#define HDCR_HPMN_MASK 0x1f
#define ID_PFR1_GIC_SYSTEM_REGISTERS_SHIFT 28
#define ICC_HSRE_SRE_BIT 0x1
#define ICC_HSRE_ENABLE_BIT 0x8
#define ID_MMFR0_VMSA_MASK 0xf

// Cache level ID and cache size ID (ARMv7): the levels below the point of
// coherency, each level's cache type (2 and above: data or unified), and the
// geometry of the level that CSSELR selects.
#define CLIDR_LOC_SHIFT 24
#define CLIDR_LOC_MASK 0x7
#define CLIDR_CTYPE_MASK 0x7
#define CLIDR_CTYPE_DATA 2
#define CCSIDR_LINE_SIZE_MASK 0x7
#define CCSIDR_LINE_SIZE_BIAS 4             // log2 of the line size in bytes = field + 4
#define CCSIDR_WAYS_SHIFT 3
#define CCSIDR_WAYS_MASK 0x3ff
#define CCSIDR_SETS_SHIFT 13
#define CCSIDR_SETS_MASK 0x7fff
#define ID_MMFR1_L1_CLEAN_ALL_MASK 0xf0000

// Cache type register fields. ARMv7: DminLine is log2 of the smallest data
// line in words. ARMv4/v5: data line = LINE_UNIT << line field; a processor
// without the register (StrongARM) reads 0 or MIDR there and has 32-byte
// lines.
#define CTR_V7_DMINLINE_SHIFT 16
#define CTR_V7_DMINLINE_MASK 0xf
#define CTR_V7_LINE_UNIT 4
#define CTR_V4_LINE_SHIFT 12
#define CTR_V4_LINE_MASK 0x3
#define CTR_V4_LINE_UNIT 8
#define CTR_V4_ABSENT_LINE 32

// Domain access: all sixteen domains manager, or domain 0 client and the rest manager.
#define DACR_ALL_MANAGER 0xffffffff
#define DACR_V7 0xfffffffd

// First-level section descriptors of the flat map.
#define SECTION_SHIFT 20
#define SECTION_OUTSIDE_WINDOW 0xc12   // section, AP = 0b11, bit 4, uncached
#define SECTION_AP_READ_WRITE 0xc00
#define SECTION_ATTRS_V4 0x1e          // section, C, B, bit 4
#define SECTION_ATTRS_V7 0x0e          // section, C, B (bit 4 is execute-never on ARMv7)
#define SECTION_TABLE_SIZE 0x4000
#define SECTION_COUNT 4096
#define SECTION_WINDOW_ALIGN_MASK 0x3ffff
#define SECTION_WINDOW_SIZE 0x10000000

// Layout constants of the boot image.
#define KERNEL_OFFSET 0x8000
#define RAM_BASE_GUESS_MASK 0xf8000000  // the running address rounded down to 128 MiB
#define STACK_SIZE 0x1000
#define HEAP_SIZE 0x10000
#define CACHE_DEFERRED_BIT 0x1         // bit 0 of the kernel address word
#define CACHE_DEFERRAL_MARGIN 0x103ff8 // 1 MiB + 16 KiB - 8: beyond bss_end
#define MOVE_GAP 0x900

#define SEMIHOSTING_SVC 0x123456
#define SEMIHOSTING_ENTER_SVC 0x17
#define HYP_STUB_SET_VECTORS 0
#define HYP_STUB_BAD_REQUEST 0x0badca11
#define NO_MACHINE_TYPE 0xffffffff

#ifdef __ASSEMBLER__
// Every routine gets its symbol type and size, so that calls and interworking
// treat it as code.
.macro func name
  .global \name
  .type \name, %function
\name:
.endm
.macro endfunc name
  .size \name, . - \name
.endm

// reg = value in one MVN, for a value whose complement fits in 8 bits
// (0xffffffff, 0xfffffffd); any other value fails to assemble.
.macro mov_complement reg, value
  .if (~(\value)) & 0xffffff00
    .error "the complement of the value does not fit in 8 bits"
  .endif
  mvn \reg, #(~(\value) & 0xff)
.endm

// reg = run-time address of sym, for symbols beyond the reach of adr.
.macro adr_far reg, sym
  ldr \reg, 8001f
8000:
  add \reg, pc, \reg
  b 8002f
8001:
  .word \sym - (8000b + 8)
8002:
.endm

// CP15 operations, named as in the architecture.
.macro read_midr reg
  mrc p15, 0, \reg, c0, c0, 0
.endm
.macro read_ctr reg
  mrc p15, 0, \reg, c0, c0, 1
.endm
.macro read_sctlr reg
  mrc p15, 0, \reg, c1, c0, 0
.endm
.macro write_sctlr reg
  mcr p15, 0, \reg, c1, c0, 0
.endm
.macro drain_write_buffer reg
  mcr p15, 0, \reg, c7, c10, 4
.endm
.macro prefetch_flush reg
  mcr p15, 0, \reg, c7, c5, 4
.endm
.macro invalidate_icache reg
  mcr p15, 0, \reg, c7, c5, 0
.endm
.macro invalidate_dcache reg
  mcr p15, 0, \reg, c7, c6, 0
.endm
.macro invalidate_caches reg
  mcr p15, 0, \reg, c7, c7, 0
.endm
.macro invalidate_tlb reg
  mcr p15, 0, \reg, c8, c7, 0
.endm
.macro read_hsctlr reg
  mrc p15, 4, \reg, c1, c0, 0
.endm
.macro write_hsctlr reg
  mcr p15, 4, \reg, c1, c0, 0
.endm
.macro write_hvbar reg
  mcr p15, 4, \reg, c12, c0, 0
.endm
#endif
