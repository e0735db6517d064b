# EFI stub tests.
#   make efi-arm-test      the tests as 32-bit ARM programs under qemu-arm (run by host-test)
#   make fuzz-efi [EFI_FUZZ_SECONDS=50]   the EFI fuzzers (run by fuzz-test)

EFI_ARM_BUILD := $(BUILD)/efi-arm

.PHONY: efi-arm-test
host-test: efi-arm-test
efi-arm-test: deps
	cmake -S tests/efi -B $(EFI_ARM_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DEFI_LIBFDT_ROOT=$(abspath $(BUILD))/deps/libfdt-armel \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/tests/efi/arm-linux-gnueabihf.cmake >/dev/null
	cmake --build $(EFI_ARM_BUILD) -j $$(nproc)
	ctest --test-dir $(EFI_ARM_BUILD) -j $$(nproc) --output-on-failure

# Fuzzers: the stub's sources and the fake firmware, built with clang.
EFI_FUZZ_FLAGS := $(FUZZ_FLAGS) -Itests/efi
EFI_FUZZ_DIR := $(BUILD)/fuzz/efi
# Every tests/efi/fuzz/fuzz_*.cpp is a fuzzer.
EFI_FUZZERS := $(patsubst tests/efi/fuzz/%.cpp,%,$(sort $(wildcard tests/efi/fuzz/fuzz_*.cpp)))
EFI_FUZZ_SECONDS ?= 50
EFI_FUZZ_SOURCES := $(wildcard efi/*.cpp tests/efi/fake_firmware/*.cpp tests/efi/stand_ins/*.cpp)
EFI_FUZZ_HEADERS := $(wildcard efi/*.h efi/protocols/*.h tests/efi/fake_firmware/*.h)

$(addprefix $(EFI_FUZZ_DIR)/,$(EFI_FUZZERS)): $(EFI_FUZZ_DIR)/%: tests/efi/fuzz/%.cpp \
    $(EFI_FUZZ_SOURCES) $(EFI_FUZZ_HEADERS)
	@mkdir -p $(dir $@)
	$(FUZZ_CXX) $(EFI_FUZZ_FLAGS) $< $(EFI_FUZZ_SOURCES) -lfdt -o $@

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
