# Cross toolchain and flags for the boot image.
# Everything that the raw road runs is ARMv4 code in ARM state, which every
# core of the processor table executes, from StrongARM to ARMv7. Position
# independent: code reaches code and constants relative to the program
# counter; globals of late code go through the address table.

CROSS ?= arm-none-eabi-
CXX_ARM := $(CROSS)g++
CC_ARM := $(CROSS)gcc
LD_ARM := $(CROSS)ld
OBJCOPY_ARM := $(CROSS)objcopy

# libfdt's source (mk/install-deps.sh fetches it); its headers serve the image.
LIBFDT_SOURCE := $(BUILD)/deps/libfdt-source

ARCH_FLAGS := -march=armv4 -marm -mfloat-abi=soft -mabi=aapcs -fno-short-enums
BASE_FLAGS := -fpic -fno-plt -ffreestanding -nostdlib \
  -fno-stack-protector -fno-unwind-tables -fno-asynchronous-unwind-tables \
  -ffunction-sections -fdata-sections -mno-unaligned-access \
  -Wall -Wextra -Werror -g \
  -I$(ROOT) -isystem $(LIBFDT_SOURCE)
LANGUAGE_FLAGS := -std=c++20 -fno-exceptions -fno-rtti \
  -fno-threadsafe-statics -fno-use-cxa-atexit
COMMON_FLAGS := $(ARCH_FLAGS) $(BASE_FLAGS) -O2
CXXFLAGS_ARM := $(COMMON_FLAGS) $(LANGUAGE_FLAGS)
# Code that runs before the address table is fixed up.
EARLY_FLAGS := -fvisibility=hidden -include $(ROOT)/mk/early-visibility.h
# The EFI stub runs once, under UEFI, which on 32-bit ARM requires ARMv7: it is
# built for size, in Thumb-2. What it calls in ARM state (the string helpers,
# libfdt's reading functions, the boot core, libgcc) it reaches by BLX, which
# the linker puts in for calls between the two states, and they return to it
# with MOV PC or LDM, which interwork on ARMv7; its PE entry, uefi_image_entry,
# stays an ARM routine (efi/entry.cpp).
EFI_ARCH_FLAGS := -march=armv7-a -mthumb -mfloat-abi=soft -mabi=aapcs -fno-short-enums
CXXFLAGS_EFI := $(EFI_ARCH_FLAGS) $(BASE_FLAGS) -Os $(LANGUAGE_FLAGS) $(EARLY_FLAGS)
# The assembler accepts ARMv4 only; the routines that run only on later
# processors (HYP mode, the ARMv6 and ARMv7 rows) name their architecture.
ASFLAGS_ARM := $(ARCH_FLAGS) -I$(ROOT) -g -Wa,--fatal-warnings

# libfdt, built from its source with the image's flags, before the fix-up
# (mk/libfdt.mk): the reading functions, which the RAM base check of the raw
# road calls, as ARMv4 ARM code; the functions that only the EFI stub uses
# (editing, creating) as Thumb-2 for ARMv7.
LIBFDT_CFLAGS := -std=gnu11 $(BASE_FLAGS) -Os $(EARLY_FLAGS)
LIBFDT_RAW_ROAD_CFLAGS := $(ARCH_FLAGS) $(LIBFDT_CFLAGS)
LIBFDT_EFI_CFLAGS := $(EFI_ARCH_FLAGS) $(LIBFDT_CFLAGS)
LIBFDT_IMAGE := $(BUILD)/image-obj/libfdt-image.a
# The default multilib: ARMv4T code whose BX returns the link rewrites as MOV PC
# (--fix-v4bx), which ARMv4 has and which interworks on ARMv7.
LIBGCC_ARM := $(shell $(CC_ARM) $(ARCH_FLAGS) -print-libgcc-file-name)

# Debian's Python, which has the packages that the build's checks use.
PYTHON := /usr/bin/python3
