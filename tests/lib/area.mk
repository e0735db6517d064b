# Fuzzing of the RAM base check and the string helpers (libFuzzer, clang).
#   make fuzz-ram-base [FUZZ_SECONDS=60]
#   make fuzz-string-helpers [FUZZ_SECONDS=30]

.PHONY: fuzz-ram-base fuzz-string-helpers
fuzz-test: fuzz-ram-base fuzz-string-helpers

$(FUZZ_DIR)/choose_ram_base_fuzz: tests/boot/ram_base/choose_ram_base_fuzz.cpp boot/ram_base.cpp boot/ram_base.h \
    $(FUZZ_LIBFDT)
	@mkdir -p $(dir $@)
	$(FUZZ_CXX) $(FUZZ_FLAGS) tests/boot/ram_base/choose_ram_base_fuzz.cpp boot/ram_base.cpp \
	  $(FUZZ_LIBFDT) -o $@

fuzz-ram-base: $(FUZZ_DIR)/choose_ram_base_fuzz
	@mkdir -p $(FUZZ_DIR)/ram-base-corpus
	$< -max_total_time=$(or $(FUZZ_SECONDS),60) -max_len=4096 -print_final_stats=1 \
	  -artifact_prefix=$(FUZZ_DIR)/ram-base- \
	  $(FUZZ_DIR)/ram-base-corpus

# The helpers are built from the image's source under their host test names;
# -fno-builtin keeps clang from turning their loops into libc calls.
$(FUZZ_DIR)/string_helpers_fuzz: tests/lib/string_helpers_fuzz.cpp lib/string.cpp lib/string_helpers.h
	@mkdir -p $(dir $@)
	$(FUZZ_CXX) $(FUZZ_FLAGS) -DSTRING_HELPERS_HOST_NAMES -fno-builtin -c lib/string.cpp -o $@.string.o
	$(FUZZ_CXX) $(FUZZ_FLAGS) -DSTRING_HELPERS_HOST_NAMES tests/lib/string_helpers_fuzz.cpp $@.string.o -o $@

fuzz-string-helpers: $(FUZZ_DIR)/string_helpers_fuzz
	@mkdir -p $(FUZZ_DIR)/string-helpers-corpus
	$< -max_total_time=$(or $(FUZZ_SECONDS),30) -max_len=512 -print_final_stats=1 \
	  -artifact_prefix=$(FUZZ_DIR)/string-helpers- $(FUZZ_DIR)/string-helpers-corpus

# The string helpers as the image builds them: byte accesses only, no calls.
string_helpers_object := $(abspath $(BUILD))/image-obj/none/late/lib/string.cpp.o
.PHONY: check-string-helpers
system-test: check-string-helpers
check-string-helpers: deps
	@$(MAKE) --no-print-directory -f mk/image.mk BUILD=$(abspath $(BUILD)) BOOT_CONSOLE=none \
	  KERNEL=none OUT=$(abspath $(BUILD))/none.img $(string_helpers_object)
	/usr/bin/python3 tests/lib/check_byte_access.py $(string_helpers_object)
