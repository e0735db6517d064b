// The processor registers that the EFI stub reports and checks. Plain
// MRS/MRC reads, encodable for every core the image targets; the stub reads
// HSCTLR only when CPSR says HYP.

#include "boot/arm_registers.h"

    .section .text.efi_processor_registers, "ax"
    .arm

func read_cpsr
    mrs r0, cpsr
    bx lr
endfunc read_cpsr

func read_sctlr
    mrc p15, 0, r0, c1, c0, 0           // SCTLR
    bx lr
endfunc read_sctlr

func read_hsctlr
    mrc p15, 4, r0, c1, c0, 0           // HSCTLR
    bx lr
endfunc read_hsctlr

func read_id_mmfr0
    mrc p15, 0, r0, c0, c1, 4           // ID_MMFR0
    bx lr
endfunc read_id_mmfr0
