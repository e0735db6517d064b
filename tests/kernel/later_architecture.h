// The test programs are ARMv4 code; what only later cores have (the generic
// timer, HYP-mode registers, barriers) is assembled for ARMv7 inside the asm
// statement that uses it, and runs only on cores that have it.
#pragma once

#define ARMV7_ASM(text) ".arch armv7-a\n\t.arch_extension virt\n\t" text "\n\t.arch armv4\n\t"
