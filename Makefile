# Tarnu boot image: top-level build.
#   make                    boot image with the bundled test kernel, and the host tools
#   make image [KERNEL=file] [OUT=file] [BOOT_CONSOLE=none|semihosting|pl011:ADDRESS]
#   make run                build the default image and boot it under QEMU
#   make test               every test level: host unit tests, system tests, fuzzing

BUILD ?= build
export BUILD
ROOT := $(CURDIR)

.PHONY: all deps image run test host host-test system-test fuzz-test bench clean
all: image host

deps:
	@BUILD_DIR=$(abspath $(BUILD)) bash mk/install-deps.sh

include mk/image-rules.mk
include mk/fuzz.mk
include $(sort $(wildcard tests/*/area.mk))

run: image
	qemu-system-arm -M virt -cpu cortex-a15 -m 512 -nographic -nic none \
	  -semihosting -kernel $(OUT)

host: deps
	cmake -S . -B $(BUILD)/host -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DLIBFDT_SOURCE=$(abspath $(BUILD))/deps/libfdt-source >/dev/null
	cmake --build $(BUILD)/host -j $$(nproc)

host-test: host
	ctest --test-dir $(BUILD)/host -j $$(nproc) --output-on-failure

test: deps
	$(MAKE) host-test
	$(MAKE) system-test
	$(MAKE) fuzz-test

clean:
	rm -rf $(BUILD)
