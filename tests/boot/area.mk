# The image as boot loaders and firmware read it: boot header, size table and
# PE/COFF headers of an image built around a stand-in kernel.

LAYOUT_TEST := $(BUILD)/layout-test
.PHONY: image-layout-test
host-test: image-layout-test
image-layout-test: deps
	@mkdir -p $(LAYOUT_TEST)
	/usr/bin/python3 -c "import random; random.seed(7); \
	  open('$(LAYOUT_TEST)/kernel.bin', 'wb').write(bytes(random.getrandbits(8) for _ in range(300001)))"
	$(MAKE) --no-print-directory image KERNEL=$(LAYOUT_TEST)/kernel.bin OUT=$(LAYOUT_TEST)/boot.img
	/usr/bin/python3 tests/boot/check_layout.py $(LAYOUT_TEST)/boot.img $(LAYOUT_TEST)/kernel.bin \
	  $(LAYOUT_TEST)/boot.img.d/image.elf
