// Processors with the CPUID identification scheme: ARMv7, with or without a
// VMSA, and the ARMv6 cores that use that scheme (ARM1176, ARM11 MPCore). The
// barriers are the CP15 operations, which both generations have; the barrier
// instructions are used only right after setting a CP15BEN bit, which only an
// ARMv7 core can have clear, and in HYP mode, which only an ARMv7 core has.

#include "boot/arm_registers.h"

    .arm
    .arch armv7-a
    .arch_extension virt

    .section .text.cache_enable.v7, "ax"
func enable_v7
    mov r11, lr
    bl enable_cp15_barriers
    mrc p15, 0, r5, c0, c1, 4           // ID_MMFR0
    ands r5, r5, #ID_MMFR0_VMSA_MASK    // r5 != 0: the processor has an MMU
    movne r0, #SECTION_ATTRS_V7
    blne build_section_map
    mov r0, #0
    drain_write_buffer r0
    cmp r5, #0
    beq 1f
    invalidate_tlb r0
1:
    read_sctlr r0
    bic r0, r0, #SCTLR_TRE_BIT
    bic r0, r0, #SCTLR_A_BIT
    orr r0, r0, #(SCTLR_I_BIT | SCTLR_RR_BIT)
    orr r0, r0, #(SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_BIT4 | SCTLR_CP15BEN_BIT)
    orr r0, r0, #SCTLR_U_BIT
    cmp r5, #0
    beq 2f
    orr r0, r0, #SCTLR_M_BIT
    mrc p15, 0, r1, c2, c0, 2           // TTBCR
    bic r1, r1, #TTBCR_EAE_BIT
    bic r1, r1, #TTBCR_N_PD0_BITS
    mcr p15, 0, r3, c2, c0, 0           // TTBR0
    mov_complement r2, DACR_V7
    mcr p15, 0, r2, c3, c0, 0           // DACR
    mcr p15, 0, r1, c2, c0, 2           // TTBCR
2:
    mov r1, #0
    prefetch_flush r1
    write_sctlr r0
    read_sctlr r0
    prefetch_flush r1
    mov pc, r11
endfunc enable_v7

    .section .text.cache_disable.v7, "ax"
func disable_v7
    mov r12, lr
    bl enable_cp15_barriers
    mov lr, r12
    read_sctlr r0
    bic r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT)
    write_sctlr r0
    mov r0, #0
    invalidate_tlb r0
    mcr p15, 0, r0, c7, c5, 6           // invalidate branch predictor
    drain_write_buffer r0
    prefetch_flush r0
    mov pc, lr
endfunc disable_v7

    .section .text.cache_clean.v7, "ax"
// r0 = start, r1 = end (excluded).
func clean_v7
    mov r12, lr
    bl enable_cp15_barriers
    mov lr, r12
    tst r4, #CACHE_DEFERRED_BIT
    bne 3f
    mrc p15, 0, r3, c0, c1, 5           // ID_MMFR1
    tst r3, #ID_MMFR1_L1_CLEAN_ALL_MASK
    beq 1f
    mov r2, #0
    mcr p15, 0, r2, c7, c14, 0          // clean and invalidate the whole data cache
    b 3f
1:
    // The range's last byte decides, not its end: a range that reaches the
    // top of the address space ends at 0. Empty and reversed ranges clean
    // nothing.
    cmp r0, r1
    beq 3f
    sub r1, r1, #1                      // last byte
    cmp r0, r1
    bhi 3f
    read_ctr r3
    mov r3, r3, lsr #CTR_V7_DMINLINE_SHIFT
    and r3, r3, #CTR_V7_DMINLINE_MASK
    mov r2, #CTR_V7_LINE_UNIT
    mov r2, r2, lsl r3                  // line size in bytes
    sub r3, r2, #1
    bic r0, r0, r3                      // first line
    bic r1, r1, r3                      // last line
2:
    mcr p15, 0, r0, c7, c14, 1          // DCCIMVAC
    cmp r0, r1
    add r0, r0, r2
    bne 2b
3:
    mov r0, #0
    drain_write_buffer r0
    invalidate_icache r0
    drain_write_buffer r0
    prefetch_flush r0
    mov pc, lr
endfunc clean_v7

// The CP15 barrier operations are undefined while the CP15BEN bit of the
// current mode is clear: SCTLR's at PL1, HSCTLR's in HYP mode (where the
// re-entry from the EFI stub may run the clean and disable routines). Sets
// SCTLR.CP15BEN, and HSCTLR.CP15BEN in HYP mode, where clear. Uses r2 only.
func enable_cp15_barriers
    read_sctlr r2
    tst r2, #SCTLR_CP15BEN_BIT
    bne 1f
    orr r2, r2, #SCTLR_CP15BEN_BIT
    write_sctlr r2
    isb
1:
    mrs r2, cpsr
    and r2, r2, #PSR_MODE_MASK
    cmp r2, #PSR_MODE_HYP
    movne pc, lr
    read_hsctlr r2
    tst r2, #HSCTLR_CP15BEN_BIT
    movne pc, lr
    orr r2, r2, #HSCTLR_CP15BEN_BIT
    write_hsctlr r2
    isb
    mov pc, lr
endfunc enable_cp15_barriers
