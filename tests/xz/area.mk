# XZ decoder: fuzzing and the benchmark (host unit and differential tests are
# in tests/xz/CMakeLists.txt).
#   make fuzz-xz     libFuzzer (ASan + UBSan) on xz_decompress_buffer and on
#                    the LZMA2 chunk layer alone, XZ_FUZZ_SECONDS each
#   make fuzz-xz-streams  bootxz's walk over whole multi-stream files against
#                    liblzma, XZ_STREAMS_FUZZ_SECONDS
#   make bench-xz    16 MiB of ARM code compressed as the image does, decoded
#                    by bootxz and by liblzma in one process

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
# the image's options.
XZ_BENCH_DIR := $(BUILD)/bench/xz
XZ_IMAGE_OPTIONS := --format=xz --check=crc32 --threads=1 --arm \
  --lzma2=preset=9,dict=32MiB,lc=3,lp=0,pb=2
XZ_BENCH_ROUNDS ?= 9

$(XZ_BENCH_DIR)/test-kernel-16m.xz: $(BUILD)/kernel/test-kernel-16m.bin
	@mkdir -p $(dir $@)
	xz $(XZ_IMAGE_OPTIONS) --stdout $< > $@
$(XZ_BENCH_DIR)/debian-arm-16m.bin: tests/xz/make_arm_payload.sh
	@mkdir -p $(dir $@)
	bash tests/xz/make_arm_payload.sh $@
$(XZ_BENCH_DIR)/debian-arm-16m.xz: $(XZ_BENCH_DIR)/debian-arm-16m.bin
	xz $(XZ_IMAGE_OPTIONS) --stdout $< > $@

.PHONY: bench-xz
bench-xz: host test-kernel-16m $(XZ_BENCH_DIR)/test-kernel-16m.xz $(XZ_BENCH_DIR)/debian-arm-16m.xz
	$(BUILD)/host/tools/bootxz --bench $(XZ_BENCH_DIR)/test-kernel-16m.xz $(XZ_BENCH_ROUNDS)
	$(BUILD)/host/tools/bootxz --bench $(XZ_BENCH_DIR)/debian-arm-16m.xz $(XZ_BENCH_ROUNDS)
bench: bench-xz
