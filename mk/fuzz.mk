# The libFuzzer build that every area's fuzz targets share: clang with
# AddressSanitizer and UndefinedBehaviorSanitizer, every finding fatal.
FUZZ_CXX ?= clang++
FUZZ_FLAGS := -std=c++20 -O1 -g -I$(ROOT) -Wall -Wextra -Werror \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
FUZZ_DIR := $(BUILD)/fuzz
