# Rules that build a boot image: `make image KERNEL=... OUT=...`.
# The code objects depend only on the console variant; the payload and the
# link are made per output file.

TEST_KERNEL := $(BUILD)/kernel/test-kernel.bin
KERNEL ?= $(TEST_KERNEL)
OUT ?= $(BUILD)/boot.img
BOOT_CONSOLE ?= none

image: deps $(if $(filter $(TEST_KERNEL),$(KERNEL)),test-kernel)
	@$(MAKE) --no-print-directory -f mk/image.mk KERNEL=$(abspath $(KERNEL)) \
	  OUT=$(abspath $(OUT)) BOOT_CONSOLE=$(BOOT_CONSOLE) BUILD=$(abspath $(BUILD))
