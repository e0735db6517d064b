# The libFuzzer build that every area's fuzz targets share: clang with
# AddressSanitizer and UndefinedBehaviorSanitizer, every finding fatal.
FUZZ_CXX ?= clang++
FUZZ_CC ?= clang
FUZZ_LIBFDT_SOURCE := $(BUILD)/deps/libfdt-source
FUZZ_SANITIZERS := -fsanitize=address,undefined -fno-sanitize-recover=all
FUZZ_FLAGS := -std=c++20 -O1 -g -I$(ROOT) -isystem $(FUZZ_LIBFDT_SOURCE) -Wall -Wextra -Werror \
  -fsanitize=fuzzer $(FUZZ_SANITIZERS)
FUZZ_DIR := $(BUILD)/fuzz

# libfdt, from the source that the image builds it from, with the fuzzers'
# coverage and sanitizers, so that they explore and check libfdt's side of
# every tree they feed it too. But for the alignment check: libfdt reads and
# writes a tree's fields byte by byte (fdt32_ld, fdt64_ld_), through member
# addresses of structures placed at whatever offset the tree names, which the
# check takes for misaligned accesses.
FUZZ_LIBFDT := $(FUZZ_DIR)/libfdt/libfdt.a
FUZZ_LIBFDT_OBJECTS := $(patsubst %,$(FUZZ_DIR)/libfdt/%.o,fdt fdt_ro fdt_rw fdt_sw fdt_wip fdt_empty_tree)
$(FUZZ_DIR)/libfdt/%.o: $(FUZZ_LIBFDT_SOURCE)/%.c mk/fuzz.mk
	@mkdir -p $(dir $@)
	$(FUZZ_CC) -std=gnu11 -O1 -g -Wall -Werror -I$(FUZZ_LIBFDT_SOURCE) \
	  -fsanitize=fuzzer-no-link $(FUZZ_SANITIZERS) -fno-sanitize=alignment -c $< -o $@
$(FUZZ_LIBFDT): $(FUZZ_LIBFDT_OBJECTS)
	@rm -f $@
	ar rcs $@ $^
