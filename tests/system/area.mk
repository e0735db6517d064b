# System tests under qemu-system-arm (tests/system/run.py has the cases):
#   make system-test    build what the cases need and run them all in parallel
#   make bench          includes bench-boot: entry to kernel start, 16 MiB kernel
SYSTEM_BUILD := $(BUILD)/system
SYSTEM_TREES := $(patsubst tests/system/trees/%.dts,$(SYSTEM_BUILD)/trees/%.dtb,\
  $(wildcard tests/system/trees/*.dts))

$(SYSTEM_BUILD)/trees/%.dtb: tests/system/trees/%.dts
	@mkdir -p $(dir $@)
	dtc -q -I dts -O dtb -o $@ $<
# The plain tree with 256 KiB of free space inside its total size: a tree larger
# than a first-level data cache, for the re-entry's tree clean.
SYSTEM_TREES += $(SYSTEM_BUILD)/trees/plain_padded.dtb
$(SYSTEM_BUILD)/trees/plain_padded.dtb: tests/system/trees/plain.dts
	@mkdir -p $(dir $@)
	dtc -q -p 0x40000 -I dts -O dtb -o $@ $<

.PHONY: system-images system-test-qemu bench-boot bench-boot-check
system-images: image test-kernel-1m test-kernel-4m test-kernel-odd test-kernel-move-margin $(SYSTEM_TREES)
	@$(MAKE) --no-print-directory image KERNEL=$(KERNEL_BUILD)/test-kernel-1m.bin \
	  OUT=$(SYSTEM_BUILD)/boot-1m.img
	@$(MAKE) --no-print-directory image KERNEL=$(KERNEL_BUILD)/test-kernel-4m.bin \
	  OUT=$(SYSTEM_BUILD)/boot-4m.img
	@$(MAKE) --no-print-directory image KERNEL=$(KERNEL_BUILD)/test-kernel-odd.bin \
	  OUT=$(SYSTEM_BUILD)/boot-odd.img
	@$(MAKE) --no-print-directory image KERNEL=$(KERNEL_BUILD)/test-kernel-move-margin.bin \
	  OUT=$(SYSTEM_BUILD)/boot-move-margin.img
	@$(MAKE) --no-print-directory image BOOT_CONSOLE=semihosting OUT=$(SYSTEM_BUILD)/boot-semihosting.img
	@$(MAKE) --no-print-directory image BOOT_CONSOLE=pl011:0x09000000 OUT=$(SYSTEM_BUILD)/boot-pl011.img
	python3 tests/system/corrupt_image.py $(SYSTEM_BUILD)/boot-semihosting.img \
	  $(SYSTEM_BUILD)/boot-corrupt.img middle
	python3 tests/system/corrupt_image.py $(SYSTEM_BUILD)/boot-semihosting.img \
	  $(SYSTEM_BUILD)/boot-bad-magic.img magic
	@for cut in in-kernel in-data; do python3 tests/system/corrupt_image.py \
	  $(SYSTEM_BUILD)/boot-semihosting.img $(SYSTEM_BUILD)/boot-cut-$$cut.img cut-$$cut; done
	python3 -c 'import sys; d = bytearray(open(sys.argv[1], "rb").read()); d[len(d) // 2] ^= 1; \
	  open(sys.argv[2], "wb").write(d)' $(KERNEL_BUILD)/test-kernel.bin $(SYSTEM_BUILD)/test-kernel-flipped.bin
	@$(MAKE) --no-print-directory image KERNEL=$(SYSTEM_BUILD)/test-kernel-flipped.bin \
	  OUT=$(SYSTEM_BUILD)/boot-flipped-kernel.img
	@for copy in boot-corrupt boot-bad-magic boot-cut-in-kernel boot-cut-in-data; do \
	  mkdir -p $(SYSTEM_BUILD)/$$copy.img.d; \
	  cp $(SYSTEM_BUILD)/boot-semihosting.img.d/image.elf $(SYSTEM_BUILD)/$$copy.img.d/image.elf; done

system-test-qemu: system-images test-loader
	python3 tests/system/run.py $(BUILD)

system-test: system-test-qemu

BENCH_BOOT_RUNS ?= 3

bench-boot: test-kernel-16m test-loader $(SYSTEM_TREES)
	@$(MAKE) --no-print-directory image KERNEL=$(KERNEL_BUILD)/test-kernel-16m.bin \
	  OUT=$(SYSTEM_BUILD)/boot-16m.img
	python3 tests/system/bench_boot.py $(BUILD) --runs $(BENCH_BOOT_RUNS)

# One run of each placement, so that the boot-time benchmark keeps working
# (about 11 s); its figures are not checked.
bench-boot-check:
	$(MAKE) --no-print-directory bench-boot BENCH_BOOT_RUNS=1

system-test: bench-boot-check

bench: bench-boot
