# Cross toolchain and flags for the boot image.
# ARMv5TE in ARM state runs on every core from ARMv5TE to ARMv7 and matches the
# armel libfdt. Position independent: code reaches code and constants relative
# to the program counter; globals of late code go through the address table.

CROSS ?= arm-none-eabi-
CXX_ARM := $(CROSS)g++
CC_ARM := $(CROSS)gcc
LD_ARM := $(CROSS)ld
OBJCOPY_ARM := $(CROSS)objcopy

ARCH_FLAGS := -march=armv5te -marm -mfloat-abi=soft -mabi=aapcs -fno-short-enums
BASE_FLAGS := -fpic -fno-plt -ffreestanding -nostdlib \
  -fno-stack-protector -fno-unwind-tables -fno-asynchronous-unwind-tables \
  -ffunction-sections -fdata-sections -mno-unaligned-access \
  -Wall -Wextra -Werror -g \
  -I$(ROOT) -isystem $(BUILD)/deps/libfdt-armel/usr/include
LANGUAGE_FLAGS := -std=c++20 -fno-exceptions -fno-rtti \
  -fno-threadsafe-statics -fno-use-cxa-atexit
COMMON_FLAGS := $(ARCH_FLAGS) $(BASE_FLAGS) -O2
CXXFLAGS_ARM := $(COMMON_FLAGS) $(LANGUAGE_FLAGS)
# Code that runs before the address table is fixed up.
EARLY_FLAGS := -fvisibility=hidden -include $(ROOT)/mk/early-visibility.h
# The EFI stub runs once, under UEFI, which on 32-bit ARM requires ARMv7: it is
# built for size, in Thumb-2. What it calls in ARM state (the string helpers,
# libfdt, the boot core, libgcc) it reaches by BLX, which the linker puts in
# for calls between the two states; its PE entry, uefi_image_entry, stays an ARM
# routine (efi/entry.cpp).
EFI_ARCH_FLAGS := -march=armv7-a -mthumb -mfloat-abi=soft -mabi=aapcs -fno-short-enums
CXXFLAGS_EFI := $(EFI_ARCH_FLAGS) $(BASE_FLAGS) -Os $(LANGUAGE_FLAGS) $(EARLY_FLAGS)
ASFLAGS_ARM := $(ARCH_FLAGS) -I$(ROOT) -g -Wa,--fatal-warnings

LIBFDT_ARM := $(BUILD)/deps/libfdt-armel/usr/lib/arm-linux-gnueabi/libfdt.a
LIBFDT_ARMHF := $(BUILD)/deps/libfdt-armhf/usr/lib/arm-linux-gnueabihf/libfdt.a
# What the image links: the armel objects, those that only the EFI stub uses
# from the armhf build (Thumb-2, ARMv7), each object with a section per
# function so that unused ones are dropped (mk/libfdt_image.py).
LIBFDT_IMAGE := $(BUILD)/image-obj/libfdt-image.a
LIBGCC_ARM := $(shell $(CC_ARM) $(ARCH_FLAGS) -print-libgcc-file-name)

# Debian's Python, which has the packages that the build's checks use.
PYTHON := /usr/bin/python3
