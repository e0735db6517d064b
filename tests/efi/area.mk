# EFI stub tests.
#   make efi-arm-test      the tests as 32-bit ARM programs under qemu-arm, around the
#                          image's own stub objects (run by host-test)
#   make fuzz-efi [EFI_FUZZ_SECONDS=50]   the EFI fuzzers (run by fuzz-test)

EFI_ARM_BUILD := $(BUILD)/efi-arm

# The ARM tests run the image's own code: every stub .cpp object as mk/image.mk
# builds it (Thumb-2, -Os, early), the image's string helpers and its libfdt
# archive, retargeted to the C library's names (tests/efi/arm/
# image_stub_library.py); the fake firmware and the tests are built by the
# armhf toolchain. efi/processor_registers.S stays out: its CP15 reads are
# undefined in a user-mode program, and the tests set the fake's values.
EFI_ARM_IMAGE_OBJ := $(abspath $(BUILD))/image-obj
include efi/folders.mk
EFI_STUB_CPP_SOURCES := $(wildcard $(EFI_STUB_SOURCE_FOLDERS:%=%/*.cpp))
EFI_ARM_STUB_OBJECTS := $(patsubst %,$(EFI_ARM_IMAGE_OBJ)/none/early/%.o,$(EFI_STUB_CPP_SOURCES))
EFI_ARM_STRING_HELPERS := $(EFI_ARM_IMAGE_OBJ)/none/late/lib/string.cpp.o
EFI_ARM_LIBFDT := $(EFI_ARM_IMAGE_OBJ)/libfdt-image.a
EFI_ARM_STUB_LIBRARY := $(abspath $(EFI_ARM_BUILD))/image-stub/libimage_efi_stub.a

.PHONY: efi-arm-test efi-arm-stub-library
efi-arm-stub-library: deps
	@$(MAKE) --no-print-directory -f mk/image.mk BUILD=$(abspath $(BUILD)) BOOT_CONSOLE=none \
	  KERNEL=/dev/null OUT=$(abspath $(EFI_ARM_BUILD))/unused.img \
	  $(EFI_ARM_STUB_OBJECTS) $(EFI_ARM_STRING_HELPERS) $(EFI_ARM_LIBFDT)
	@/usr/bin/python3 tests/efi/arm/image_stub_library.py $(EFI_ARM_STUB_LIBRARY) \
	  --helpers $(EFI_ARM_STRING_HELPERS) --objects $(EFI_ARM_STUB_OBJECTS) \
	  --libraries $(EFI_ARM_LIBFDT)

host-test: efi-arm-test
efi-arm-test: deps efi-arm-stub-library
	cmake -S tests/efi -B $(EFI_ARM_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DEFI_LIBFDT_SOURCE=$(abspath $(BUILD))/deps/libfdt-source \
	  -DEFI_IMAGE_STUB_LIBRARY=$(EFI_ARM_STUB_LIBRARY) \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/tests/arm-linux-gnueabihf.cmake >/dev/null
	cmake --build $(EFI_ARM_BUILD) -j $$(nproc)
	ctest --test-dir $(EFI_ARM_BUILD) -j $$(nproc) --output-on-failure

# Fuzzers: the stub's sources and the fake firmware, built with clang.
EFI_FUZZ_FLAGS := $(FUZZ_FLAGS) -Itests/efi
EFI_FUZZ_DIR := $(BUILD)/fuzz/efi
# Every tests/efi/fuzz/fuzz_*.cpp is a fuzzer.
EFI_FUZZERS := $(patsubst tests/efi/fuzz/%.cpp,%,$(sort $(wildcard tests/efi/fuzz/fuzz_*.cpp)))
EFI_FUZZ_SECONDS ?= 50
EFI_FUZZ_SOURCES := $(EFI_STUB_CPP_SOURCES) $(wildcard tests/efi/fake_firmware/*.cpp)
# The stub and the fake firmware are compiled once for all the fuzzers.
EFI_FUZZ_OBJECTS := $(patsubst %,$(EFI_FUZZ_DIR)/obj/%.o,$(EFI_FUZZ_SOURCES))

$(EFI_FUZZ_DIR)/obj/%.cpp.o: %.cpp tests/efi/area.mk mk/fuzz.mk
	@mkdir -p $(dir $@)
	$(FUZZ_CXX) $(EFI_FUZZ_FLAGS) -MMD -MP -c $< -o $@
-include $(EFI_FUZZ_OBJECTS:.o=.d) $(EFI_FUZZERS:%=$(EFI_FUZZ_DIR)/obj/tests/efi/fuzz/%.cpp.d)

$(addprefix $(EFI_FUZZ_DIR)/,$(EFI_FUZZERS)): $(EFI_FUZZ_DIR)/%: $(EFI_FUZZ_DIR)/obj/tests/efi/fuzz/%.cpp.o \
    $(EFI_FUZZ_OBJECTS) $(FUZZ_LIBFDT)
	$(FUZZ_CXX) $(EFI_FUZZ_FLAGS) $^ -o $@

.PHONY: fuzz-efi
fuzz-test: fuzz-efi
fuzz-efi: $(addprefix $(EFI_FUZZ_DIR)/,$(EFI_FUZZERS))
	@# All at once, one process each, so their time does not add up.
	@pids=""; for fuzzer in $(EFI_FUZZERS); do \
	  mkdir -p $(EFI_FUZZ_DIR)/$$fuzzer-corpus; \
	  $(EFI_FUZZ_DIR)/$$fuzzer -max_total_time=$(EFI_FUZZ_SECONDS) -max_len=4096 \
	    -print_final_stats=1 -artifact_prefix=$(EFI_FUZZ_DIR)/$$fuzzer- \
	    $(EFI_FUZZ_DIR)/$$fuzzer-corpus tests/efi/fuzz/seeds \
	    > $(EFI_FUZZ_DIR)/$$fuzzer.log 2>&1 & pids="$$pids $$fuzzer:$$!"; \
	done; status=0; for entry in $$pids; do \
	  fuzzer=$${entry%%:*}; \
	  if wait $${entry#*:}; then \
	    echo "$$fuzzer ($(EFI_FUZZ_SECONDS) s): $$(grep -h number_of_executed_units $(EFI_FUZZ_DIR)/$$fuzzer.log)"; \
	  else status=1; echo "$$fuzzer FAILED:"; tail -n 60 $(EFI_FUZZ_DIR)/$$fuzzer.log; fi; \
	done; exit $$status
