# XZ decoder: fuzzing and the benchmark (host unit and differential tests are
# in tests/xz/CMakeLists.txt).
#   make fuzz-xz     libFuzzer (ASan + UBSan) on xz_decompress_buffer and on
#                    the LZMA2 chunk layer alone, XZ_FUZZ_SECONDS each
#   make fuzz-xz-streams  bootxz's walk over whole multi-stream files against
#                    liblzma, XZ_STREAMS_FUZZ_SECONDS
#   make bench-xz    16 MiB of ARM code compressed as the image does, decoded
#                    by bootxz and by liblzma in one process
#   make bench-xz-command  the command bootxz against xz -d, wall time, on
#                    16 MiB of GCC's cc1 for armel and of Debian ARM binaries
#   make bench-xz-arm  the same on 32-bit ARM: instructions per output byte of
#                    the image's decoder objects and of liblzma (armel) under
#                    qemu-arm, on 16 MiB of GCC's cc1 for armel
#   make bench-xz-arm-build  builds that benchmark only (part of host-test)
#   make xz-arm-test  the unit and differential tests as 32-bit ARM programs
#                    around the image's decoder objects, under qemu-arm, and
#                    their replay of the fuzzers' inputs against the host's
#                    (part of host-test)

XZ_FUZZ_DIR := $(BUILD)/fuzz/xz
XZ_FUZZ_SECONDS ?= 75
XZ_DECODER_SOURCES := $(wildcard xz/*.cpp)

$(XZ_FUZZ_DIR)/fuzz_decompress: tests/xz/fuzz_decompress.cpp $(XZ_DECODER_SOURCES) tools/xz_file.cpp \
    $(wildcard xz/*.h)
	@mkdir -p $(dir $@)
	$(FUZZ_CXX) $(FUZZ_FLAGS) $(filter %.cpp,$^) -o $@
$(XZ_FUZZ_DIR)/fuzz_lzma2: tests/xz/fuzz_lzma2.cpp $(XZ_DECODER_SOURCES) $(wildcard xz/*.h)
	@mkdir -p $(dir $@)
	$(FUZZ_CXX) $(FUZZ_FLAGS) $(filter %.cpp,$^) -o $@
# bootxz's walk over whole files, against liblzma.
$(XZ_FUZZ_DIR)/fuzz_streams: tests/xz/fuzz_streams.cpp $(XZ_DECODER_SOURCES) tools/xz_file.cpp \
    tools/xz_streams.cpp $(wildcard xz/*.h tools/*.h)
	@mkdir -p $(dir $@)
	$(FUZZ_CXX) $(FUZZ_FLAGS) $(filter %.cpp,$^) -llzma -o $@
$(XZ_FUZZ_DIR)/seeds/.done: tests/xz/make_seeds.sh
	rm -rf $(XZ_FUZZ_DIR)/seeds
	bash tests/xz/make_seeds.sh $(XZ_FUZZ_DIR)/seeds
	@touch $@

.PHONY: fuzz-xz fuzz-xz-build
fuzz-xz-build: $(XZ_FUZZ_DIR)/fuzz_decompress $(XZ_FUZZ_DIR)/fuzz_lzma2 $(XZ_FUZZ_DIR)/seeds/.done
fuzz-xz: fuzz-xz-build
	@for harness in decompress lzma2; do \
	  mkdir -p $(XZ_FUZZ_DIR)/corpus/$$harness $(XZ_FUZZ_DIR)/findings/$$harness; \
	  echo "fuzz_$$harness: $(XZ_FUZZ_SECONDS) s"; \
	  $(XZ_FUZZ_DIR)/fuzz_$$harness -max_total_time=$(XZ_FUZZ_SECONDS) -timeout=10 \
	    -rss_limit_mb=2048 -print_final_stats=1 \
	    -artifact_prefix=$(XZ_FUZZ_DIR)/findings/$$harness/ \
	    $(XZ_FUZZ_DIR)/corpus/$$harness $(XZ_FUZZ_DIR)/seeds/$$harness \
	    > $(XZ_FUZZ_DIR)/fuzz_$$harness.log 2>&1 || { tail -40 $(XZ_FUZZ_DIR)/fuzz_$$harness.log; exit 1; }; \
	  grep -E "^stat::number_of_executed_units|^Done" $(XZ_FUZZ_DIR)/fuzz_$$harness.log; \
	done
fuzz-test: fuzz-xz

# The walk over whole files, seeded with concatenations and padding.
XZ_STREAMS_FUZZ_SECONDS ?= 30
.PHONY: fuzz-xz-streams
fuzz-xz-streams: $(XZ_FUZZ_DIR)/fuzz_streams $(XZ_FUZZ_DIR)/seeds/.done
	@mkdir -p $(XZ_FUZZ_DIR)/corpus/streams $(XZ_FUZZ_DIR)/findings/streams
	@echo "fuzz_streams: $(XZ_STREAMS_FUZZ_SECONDS) s"
	@$(XZ_FUZZ_DIR)/fuzz_streams -max_total_time=$(XZ_STREAMS_FUZZ_SECONDS) -timeout=10 \
	  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=$(XZ_FUZZ_DIR)/findings/streams/ \
	  $(XZ_FUZZ_DIR)/corpus/streams $(XZ_FUZZ_DIR)/seeds/streams \
	  > $(XZ_FUZZ_DIR)/fuzz_streams.log 2>&1 || { tail -40 $(XZ_FUZZ_DIR)/fuzz_streams.log; exit 1; }
	@grep -E "^stat::number_of_executed_units|^Done" $(XZ_FUZZ_DIR)/fuzz_streams.log
fuzz-test: fuzz-xz-streams

# The benchmark payload: the test kernel padded to 16 MiB with generated ARM
# code, and 16 MiB of ARM binaries from Debian packages, each compressed with
# the image's options (XZ_OPTIONS).
include mk/xz-options.mk
XZ_BENCH_DIR := $(BUILD)/bench/xz
XZ_BENCH_ROUNDS ?= 9

$(XZ_BENCH_DIR)/test-kernel-16m.xz: $(BUILD)/kernel/test-kernel-16m.bin mk/xz-options.mk
	@mkdir -p $(dir $@)
	xz $(XZ_OPTIONS) --stdout $< > $@
$(XZ_BENCH_DIR)/debian-arm-16m.bin: tests/xz/make_arm_payload.sh
	@mkdir -p $(dir $@)
	bash tests/xz/make_arm_payload.sh $@
$(XZ_BENCH_DIR)/debian-arm-16m.xz: $(XZ_BENCH_DIR)/debian-arm-16m.bin mk/xz-options.mk
	xz $(XZ_OPTIONS) --stdout $< > $@

.PHONY: bench-xz
bench-xz: host test-kernel-16m $(XZ_BENCH_DIR)/test-kernel-16m.xz $(XZ_BENCH_DIR)/debian-arm-16m.xz
	$(BUILD)/host/tools/bootxz --bench $(XZ_BENCH_DIR)/test-kernel-16m.xz $(XZ_BENCH_ROUNDS)
	$(BUILD)/host/tools/bootxz --bench $(XZ_BENCH_DIR)/debian-arm-16m.xz $(XZ_BENCH_ROUNDS)
bench: bench-xz

# The ARM benchmark. Its program links the decoder's objects exactly as the
# image builds them, with the string helpers of the image, from the archive
# that the decoder's ARM tests link (xz-arm-decoder-library below: names
# retargeted to the C library's, the string helpers renamed image_*, so that
# liblzma keeps the C library's). liblzma is Debian's armel static library
# (mk/install-deps.sh fetches it), the C library the armhf one.
XZ_ARM_BENCH_DIR := $(BUILD)/bench/xz-arm
XZ_ARM_IMAGE_OBJ := $(BUILD)/image-obj/none/late
XZ_ARM_SOURCES := $(XZ_DECODER_SOURCES) lib/string.cpp
XZ_ARM_IMAGE_OBJECTS := $(addprefix $(XZ_ARM_IMAGE_OBJ)/,$(addsuffix .o,$(XZ_ARM_SOURCES)))
XZ_ARM_LIBLZMA := $(BUILD)/deps/liblzma-armel/usr
XZ_ARM_BENCH_PROGRAM := $(XZ_ARM_BENCH_DIR)/xz_arm_bench
XZ_ARM_PLUGIN := $(XZ_ARM_BENCH_DIR)/libinsn_count.so
XZ_ARM_PAYLOAD := $(XZ_BENCH_DIR)/cc1-armel-16m

.PHONY: xz-arm-image-objects bench-xz-arm bench-xz-arm-build
xz-arm-image-objects: deps
	@$(MAKE) --no-print-directory -f mk/image.mk BUILD=$(abspath $(BUILD)) BOOT_CONSOLE=none \
	  KERNEL=/dev/null OUT=$(abspath $(XZ_ARM_BENCH_DIR))/unused.img $(abspath $(XZ_ARM_IMAGE_OBJECTS))

$(XZ_ARM_BENCH_PROGRAM): tests/xz/bench/arm_bench.cpp tools/xz_file.cpp tools/xz_file.h xz/xz.h \
    xz-arm-decoder-library
	@mkdir -p $(XZ_ARM_BENCH_DIR)
	arm-linux-gnueabihf-g++ -std=c++20 -O2 -static -Wall -Wextra -Werror -I. \
	  -isystem $(XZ_ARM_LIBLZMA)/include tests/xz/bench/arm_bench.cpp tools/xz_file.cpp \
	  $(XZ_ARM_DECODER_LIBRARY) $(XZ_ARM_LIBLZMA)/lib/arm-linux-gnueabi/liblzma.a \
	  -Wl,--no-warn-mismatch -Wl,-z,noexecstack -o $@

$(XZ_ARM_PLUGIN): tests/xz/bench/insn_count.c
	@mkdir -p $(dir $@)
	cc -shared -fPIC -O2 -Wall -Wextra -Werror $< -o $@

# The first 16 MiB of cc1's code section: real ARM code, as a kernel is.
$(XZ_ARM_PAYLOAD).bin:
	@BUILD_DIR=$(abspath $(BUILD)) bash mk/install-deps.sh bench
	@mkdir -p $(dir $@)
	arm-none-eabi-objcopy -O binary --only-section=.text \
	  $(BUILD)/deps/cpp-armel/usr/lib/gcc/arm-linux-gnueabi/12/cc1 $@.text
	head -c 16777216 $@.text > $@ && rm $@.text
	@[ $$(stat -c %s $@) = 16777216 ] || { echo "cc1's code is below 16 MiB" >&2; rm $@; exit 1; }
$(XZ_ARM_PAYLOAD).xz: $(XZ_ARM_PAYLOAD).bin mk/xz-options.mk
	xz $(XZ_OPTIONS) --stdout $< > $@

# The command bootxz IN OUT against xz -d on the same files, wall time of the
# whole run (reading, decoding, writing), best of five each: on cc1's code and
# on the Debian ARM binaries.
XZ_COMMAND_BENCH_ROUNDS ?= 5
.PHONY: bench-xz-command
bench-xz-command: host $(XZ_ARM_PAYLOAD).xz $(XZ_BENCH_DIR)/debian-arm-16m.xz
	@for payload in $(XZ_ARM_PAYLOAD) $(XZ_BENCH_DIR)/debian-arm-16m; do \
	  python3 tests/xz/bench/command_bench.py $(BUILD)/host/tools/bootxz $$payload.xz \
	    $$payload.bin $(XZ_BENCH_DIR)/command --rounds $(XZ_COMMAND_BENCH_ROUNDS) || exit 1; \
	done
bench: bench-xz-command

bench-xz-arm-build: $(XZ_ARM_BENCH_PROGRAM) $(XZ_ARM_PLUGIN)
host-test: bench-xz-arm-build
bench-xz-arm: bench-xz-arm-build $(XZ_ARM_PAYLOAD).xz
	python3 tests/xz/bench/arm_bench.py $(XZ_ARM_BENCH_PROGRAM) $(XZ_ARM_PLUGIN) \
	  $(XZ_ARM_PAYLOAD).xz $(XZ_ARM_PAYLOAD).bin $(if $(PROFILE),--profile $(PROFILE))
bench: bench-xz-arm

# The decoder's tests on ARM: the image's objects, retargeted to the C
# library's names, linked into the tests' build as user-mode ARM programs
# under qemu-arm.
XZ_ARM_TEST_BUILD := $(BUILD)/xz-arm
XZ_ARM_DECODER_LIBRARY := $(XZ_ARM_TEST_BUILD)/image-decoder/libimage_xz.a

.PHONY: xz-arm-test xz-arm-decoder-library
xz-arm-decoder-library: xz-arm-image-objects
	@python3 tests/xz/arm/retarget_objects.py $(XZ_ARM_DECODER_LIBRARY) \
	  --helpers $(XZ_ARM_IMAGE_OBJ)/lib/string.cpp.o \
	  --objects $(addprefix $(XZ_ARM_IMAGE_OBJ)/,$(addsuffix .o,$(XZ_DECODER_SOURCES)))
host-test: xz-arm-test
xz-arm-test: host xz-arm-decoder-library $(XZ_FUZZ_DIR)/seeds/.done
	cmake -S tests/xz -B $(XZ_ARM_TEST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/tests/arm-linux-gnueabihf.cmake \
	  -DXZ_IMAGE_DECODER_LIBRARY=$(abspath $(XZ_ARM_DECODER_LIBRARY)) \
	  -DXZ_HOST_CORPUS_REPLAY=$(abspath $(BUILD))/host/tests/xz/xz_corpus_replay \
	  -DXZ_FUZZ_DIR=$(abspath $(XZ_FUZZ_DIR)) >/dev/null
	cmake --build $(XZ_ARM_TEST_BUILD) -j $$(nproc)
	ctest --test-dir $(XZ_ARM_TEST_BUILD) -j $$(nproc) --output-on-failure
