# Builds one boot image. Called by the top-level Makefile with
#   KERNEL=<kernel binary> OUT=<image file> BOOT_CONSOLE=<variant> BUILD=<dir>
# Code objects are shared between images of the same console variant; the
# payload and the link are made per output file, in $(OUT).d/.

.DELETE_ON_ERROR:

ROOT := $(abspath $(dir $(lastword $(MAKEFILE_LIST)))/..)
include $(ROOT)/mk/toolchain.mk

IMAGE_EARLY_SOURCES :=
IMAGE_LATE_SOURCES :=
include $(wildcard $(ROOT)/boot/sources.mk $(ROOT)/lib/sources.mk \
  $(ROOT)/xz/sources.mk $(ROOT)/efi/sources.mk)

# The boot console: none (the default image drives no device), semihosting,
# or pl011:ADDRESS with the UART's address in hexadecimal (0x09000000).
# Anything else stops the build here, before anything is compiled.
console_kind := $(firstword $(subst :, ,$(BOOT_CONSOLE)))
console_address := $(word 2,$(subst :, ,$(BOOT_CONSOLE)))
hex_digits := 0 1 2 3 4 5 6 7 8 9 a b c d e f A B C D E F
without_chars = $(if $2,$(call without_chars,$(subst $(firstword $2),,$1),$(wordlist 2,$(words $2),$2)),$1)
spread_chars = $(if $2,$(call spread_chars,$(subst $(firstword $2), $(firstword $2) ,$1),$(wordlist 2,$(words $2),$2)),$1)
console_digits := $(patsubst 0x%,%,$(filter 0x%,$(console_address)))
console_address_valid := $(and $(console_digits),$(if $(call without_chars,$(console_digits),$(hex_digits)),,yes),\
  $(filter 1 2 3 4 5 6 7 8,$(words $(call spread_chars,$(console_digits),$(hex_digits)))))
console_valid := $(and $(filter 1,$(words $(BOOT_CONSOLE))),$(or $(filter none semihosting,$(BOOT_CONSOLE)),\
  $(and $(filter pl011:$(console_address),$(BOOT_CONSOLE)),$(console_address_valid))))
ifeq ($(console_valid),)
$(error BOOT_CONSOLE must be none, semihosting or pl011:ADDRESS (up to 8 hexadecimal digits, as pl011:0x09000000), not "$(BOOT_CONSOLE)")
endif
IMAGE_LATE_SOURCES += boot/console_$(console_kind).cpp
CONSOLE_FLAGS := $(if $(console_address),-DPL011_BASE=$(console_address))

OBJ := $(BUILD)/image-obj/$(subst :,-,$(BOOT_CONSOLE))
early_objects := $(addprefix $(OBJ)/early/,$(addsuffix .o,$(IMAGE_EARLY_SOURCES)))
late_objects := $(addprefix $(OBJ)/late/,$(addsuffix .o,$(IMAGE_LATE_SOURCES)))

WORK := $(OUT).d
ELF := $(WORK)/image.elf

.PHONY: image-file
image-file: $(OUT)

$(OBJ)/early/%.cpp.o: $(ROOT)/%.cpp
	@mkdir -p $(dir $@)
	$(CXX_ARM) $(CXXFLAGS_ARM) $(EARLY_FLAGS) -MMD -MP -c $< -o $@
$(OBJ)/early/efi/%.cpp.o: $(ROOT)/efi/%.cpp
	@mkdir -p $(dir $@)
	$(CXX_ARM) $(CXXFLAGS_EFI) -MMD -MP -c $< -o $@
$(OBJ)/late/%.cpp.o: $(ROOT)/%.cpp
	@mkdir -p $(dir $@)
	$(CXX_ARM) $(CXXFLAGS_ARM) $(CONSOLE_FLAGS) -MMD -MP -c $< -o $@
$(OBJ)/early/%.S.o: $(ROOT)/%.S
	@mkdir -p $(dir $@)
	$(CC_ARM) $(ASFLAGS_ARM) -MMD -MP -c $< -o $@
$(OBJ)/late/%.S.o: $(ROOT)/%.S
	@mkdir -p $(dir $@)
	$(CC_ARM) $(ASFLAGS_ARM) -MMD -MP -c $< -o $@

-include $(early_objects:.o=.d) $(late_objects:.o=.d)
# A change of flags rebuilds the objects.
$(early_objects) $(late_objects): $(ROOT)/mk/toolchain.mk $(ROOT)/mk/image.mk \
  $(wildcard $(ROOT)/*/sources.mk)

# The compressed kernel image: one .xz stream with the settings of
# mk/xz-options.mk, followed by the kernel's unpacked size as a little-endian
# word.
include $(ROOT)/mk/xz-options.mk

$(WORK)/kernel.xz: $(KERNEL) $(ROOT)/mk/xz-options.mk
	@mkdir -p $(WORK)
	xz $(XZ_OPTIONS) --stdout $< > $@

$(WORK)/payload.o: $(ROOT)/boot/image/payload.S $(WORK)/kernel.xz $(KERNEL)
	$(CC_ARM) $(ASFLAGS_ARM) -DPAYLOAD_FILE='"$(WORK)/kernel.xz"' \
	  -DUNPACKED_SIZE=$$(stat -c %s $(KERNEL)) -c $< -o $@

include $(ROOT)/mk/libfdt.mk

LINKER_SCRIPT := $(ROOT)/boot/image/image.ld
# --pic-veneer: should the linker ever need a veneer between ARM and Thumb code
# (a Thumb tail call into ARM code), it reaches its target relative to the PC.
$(ELF): $(early_objects) $(late_objects) $(WORK)/payload.o $(LINKER_SCRIPT) $(LIBFDT_IMAGE) \
    $(ROOT)/boot/image/check_image.py $(ROOT)/boot/image/arm_instructions.py
	$(LD_ARM) -T $(LINKER_SCRIPT) --emit-relocs --gc-sections --no-undefined --pic-veneer --fix-v4bx \
	  --fatal-warnings -z noexecstack -Map $(WORK)/image.map -o $@ \
	  $(early_objects) $(late_objects) $(WORK)/payload.o \
	  --start-group $(LIBFDT_IMAGE) $(LIBGCC_ARM) --end-group
	$(PYTHON) $(ROOT)/boot/image/check_image.py $@ $(early_objects) $(LIBFDT_OBJECTS)

$(OUT): $(ELF)
	$(OBJCOPY_ARM) -O binary $< $@
	@echo "image: $@ ($$(stat -c %s $@) bytes)"
