# Rules that build a boot image: `make image KERNEL=... OUT=...`, and
# `make size`: what each part takes in an image with an empty kernel.
# The code objects depend only on the console variant; the payload and the
# link are made per output file.

TEST_KERNEL := $(BUILD)/kernel/test-kernel.bin
KERNEL ?= $(TEST_KERNEL)
OUT ?= $(BUILD)/boot.img
BOOT_CONSOLE ?= none

image: deps $(if $(filter $(TEST_KERNEL),$(KERNEL)),test-kernel)
	@$(MAKE) --no-print-directory -f mk/image.mk KERNEL=$(abspath $(KERNEL)) \
	  OUT=$(abspath $(OUT)) BOOT_CONSOLE=$(BOOT_CONSOLE) BUILD=$(abspath $(BUILD))

SIZE_DIR := $(BUILD)/size
SIZE_GOAL := 49152

.PHONY: size
size: deps
	@mkdir -p $(SIZE_DIR) && { [ -f $(SIZE_DIR)/empty-kernel.bin ] || : > $(SIZE_DIR)/empty-kernel.bin; }
	@$(MAKE) --no-print-directory image KERNEL=$(SIZE_DIR)/empty-kernel.bin OUT=$(SIZE_DIR)/empty.img
	python3 mk/image_size.py $(SIZE_DIR)/empty.img.d/image.map $(SIZE_DIR)/empty.img --goal $(SIZE_GOAL)
bench: size
