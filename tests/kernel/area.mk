# The test kernel: a freestanding ARMv4 program, position independent,
# packed as the boot image's payload. It reports what it was handed through
# semihosting and ends QEMU with a pass/fail status.
#   make test-kernel        $(BUILD)/kernel/test-kernel.bin (512 KiB, the default payload)
#   make test-kernel-1m     $(BUILD)/kernel/test-kernel-1m.bin (the ARMv4 cores' cases)
#   make test-kernel-4m     $(BUILD)/kernel/test-kernel-4m.bin (a system test at size)
#   make test-kernel-16m    $(BUILD)/kernel/test-kernel-16m.bin (benchmarks)
#   make test-kernel-odd    $(BUILD)/kernel/test-kernel-odd.bin (a size that is no multiple of 4)
#   make test-kernel-move-margin   $(BUILD)/kernel/test-kernel-move-margin.bin (512 KiB + 255:
#                           a size that lets the move's copy land at its lowest destination)

TEST_CROSS ?= arm-none-eabi-
TEST_CXX := $(TEST_CROSS)g++
TEST_CC := $(TEST_CROSS)gcc
TEST_LD := $(TEST_CROSS)ld
TEST_OBJCOPY := $(TEST_CROSS)objcopy
TEST_NM := $(TEST_CROSS)nm
TEST_READELF := $(TEST_CROSS)readelf

# Shared by the test kernel and the test loader. ARMv4 ARM state runs on every
# core of the processor table, StrongARM to ARMv7 (what only later cores have
# is written in assembly that names its architecture and runs only there);
# hidden visibility keeps every global PC-relative, so neither program needs
# a relocation at run time. libgcc's BX returns become MOV PC (--fix-v4bx).
TEST_ARM_FLAGS := -march=armv4 -marm -mfloat-abi=soft -mabi=aapcs -fno-short-enums \
  -fpic -fno-plt -ffreestanding -nostdlib -fno-stack-protector -fno-unwind-tables \
  -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections -mno-unaligned-access \
  -fno-tree-loop-distribute-patterns -Wall -Wextra -Werror -O2 -I$(ROOT) \
  -include $(ROOT)/tests/kernel/hidden.h
TEST_CXXFLAGS := $(TEST_ARM_FLAGS) -std=c++20 -fno-exceptions -fno-rtti \
  -fno-threadsafe-statics -fno-use-cxa-atexit
TEST_ASFLAGS := -march=armv4 -marm -mfloat-abi=soft -Wa,--fatal-warnings
TEST_LIBGCC = $(shell $(TEST_CC) -march=armv4 -marm -mfloat-abi=soft -print-libgcc-file-name)

TEST_OBJ := $(BUILD)/test-obj
# A change of flags rebuilds the objects.
$(TEST_OBJ)/%.cpp.o: tests/%.cpp tests/kernel/area.mk
	@mkdir -p $(dir $@)
	$(TEST_CXX) $(TEST_CXXFLAGS) -MMD -MP -c $< -o $@
$(TEST_OBJ)/%.S.o: tests/%.S tests/kernel/area.mk
	@mkdir -p $(dir $@)
	$(TEST_CC) $(TEST_ASFLAGS) -MMD -MP -c $< -o $@

# Refuses objects that would need a run-time relocation: absolute words
# (data pointers in tables) or address-table (GOT) entries.
define test_check_position_independent
	@if $(TEST_READELF) -rW $(1) | grep -E 'R_ARM_(ABS32|GOT32|GOT_BREL|GOT_PREL)'; then \
	  echo "error: position-dependent reference in $(1)"; exit 1; fi
endef

# Refuses a linked program with address-table (.got) entries beyond the
# linker's reserved words.
TEST_ADDRESS_TABLE_CHECK := tests/kernel/check_address_table.py
define test_check_no_address_table
	@/usr/bin/python3 $(TEST_ADDRESS_TABLE_CHECK) $(1)
endef

TEST_COMMON_SOURCES := kernel/semihosting.cpp kernel/options.cpp kernel/console.cpp kernel/support.cpp
TEST_KERNEL_SOURCES := kernel/start.S kernel/main.cpp kernel/checks.cpp kernel/clean_checks.cpp \
  kernel/hyp_register_checks.cpp kernel/digest.cpp \
  kernel/device_tree.cpp kernel/section_table.cpp \
  $(patsubst tests/%,%,$(sort $(wildcard tests/kernel/uefi_*.cpp))) \
  $(TEST_COMMON_SOURCES)
TEST_KERNEL_OBJECTS := $(addprefix $(TEST_OBJ)/,$(addsuffix .o,$(TEST_KERNEL_SOURCES)))
-include $(TEST_KERNEL_OBJECTS:.o=.d)

KERNEL_BUILD := $(BUILD)/kernel

$(KERNEL_BUILD)/test-kernel.elf: $(TEST_KERNEL_OBJECTS) tests/kernel/kernel.ld $(TEST_ADDRESS_TABLE_CHECK)
	@mkdir -p $(dir $@)
	$(call test_check_position_independent,$(TEST_KERNEL_OBJECTS))
	$(TEST_LD) -T tests/kernel/kernel.ld --gc-sections --no-undefined --fix-v4bx -o $@ \
	  $(TEST_KERNEL_OBJECTS) $(TEST_LIBGCC)
	$(call test_check_no_address_table,$@)

$(KERNEL_BUILD)/test-kernel-linked.bin: $(KERNEL_BUILD)/test-kernel.elf
	$(TEST_OBJCOPY) -O binary $< $@
	$(TEST_NM) $< > $(KERNEL_BUILD)/test-kernel.symbols

# Payload sizes: the padding is generated ARM code and data (tests/kernel/padding.py).
test_kernel_size_ := 0x80000
test_kernel_size_-1m := 0x100000
test_kernel_size_-4m := 0x400000
test_kernel_size_-16m := 0x1000000
test_kernel_size_-odd := 0x80003
test_kernel_size_-move-margin := 0x800ff
$(KERNEL_BUILD)/test-kernel%.bin: $(KERNEL_BUILD)/test-kernel-linked.bin tests/kernel/pack_kernel.py \
    tests/kernel/padding.py
	python3 tests/kernel/pack_kernel.py $< $(KERNEL_BUILD)/test-kernel.symbols \
	  $(test_kernel_size_$*) $@
$(KERNEL_BUILD)/test-kernel.bin: $(KERNEL_BUILD)/test-kernel-linked.bin tests/kernel/pack_kernel.py \
    tests/kernel/padding.py
	python3 tests/kernel/pack_kernel.py $< $(KERNEL_BUILD)/test-kernel.symbols $(test_kernel_size_) $@

.PHONY: test-kernel test-kernel-1m test-kernel-4m test-kernel-16m test-kernel-odd test-kernel-move-margin
test-kernel: $(KERNEL_BUILD)/test-kernel.bin
test-kernel-1m: $(KERNEL_BUILD)/test-kernel-1m.bin
test-kernel-4m: $(KERNEL_BUILD)/test-kernel-4m.bin
test-kernel-16m: $(KERNEL_BUILD)/test-kernel-16m.bin
test-kernel-odd: $(KERNEL_BUILD)/test-kernel-odd.bin
test-kernel-move-margin: $(KERNEL_BUILD)/test-kernel-move-margin.bin

# The address-table check itself: it must refuse a program that reads a
# global through a .got entry (built without the hidden-visibility header).
ADDRESS_TABLE_FIXTURE := $(BUILD)/address-table-fixture
.PHONY: address-table-check-test
host-test: address-table-check-test
address-table-check-test: deps $(TEST_ADDRESS_TABLE_CHECK)
	@mkdir -p $(ADDRESS_TABLE_FIXTURE)
	$(TEST_CXX) $(filter-out -include $(ROOT)/tests/kernel/hidden.h,$(TEST_CXXFLAGS)) \
	  -c tests/kernel/address_table_fixture.cpp -o $(ADDRESS_TABLE_FIXTURE)/fixture.o
	$(TEST_LD) -T tests/kernel/kernel.ld --gc-sections --no-undefined \
	  -o $(ADDRESS_TABLE_FIXTURE)/fixture.elf $(ADDRESS_TABLE_FIXTURE)/fixture.o
	@if /usr/bin/python3 $(TEST_ADDRESS_TABLE_CHECK) $(ADDRESS_TABLE_FIXTURE)/fixture.elf \
	    > $(ADDRESS_TABLE_FIXTURE)/check.txt; then \
	  echo "error: the address-table check passes a program with a .got entry"; exit 1; fi
	@grep -q "uses address-table entries" $(ADDRESS_TABLE_FIXTURE)/check.txt
	@echo "address-table check: refuses $$(cat $(ADDRESS_TABLE_FIXTURE)/check.txt | cut -d' ' -f2-)"
