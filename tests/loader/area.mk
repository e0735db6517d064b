# The test loader: enters the boot image at a chosen address, in a chosen mode,
# with chosen entry registers (see tests/loader/loader.cpp). Needs the flags
# and rules of tests/kernel/area.mk.
TEST_LOADER_SOURCES := loader/start.S loader/hyp_stub_probe.S loader/clean_recorder.S \
  loader/dirty_hyp_registers.S \
  loader/clean_recorder.cpp loader/hyp_cache_probe.S loader/loader.cpp loader/translation.cpp \
  $(TEST_COMMON_SOURCES)
TEST_LOADER_OBJECTS := $(addprefix $(TEST_OBJ)/,$(addsuffix .o,$(TEST_LOADER_SOURCES)))
-include $(TEST_LOADER_OBJECTS:.o=.d)

TEST_LOADER := $(BUILD)/loader/test-loader.bin

$(BUILD)/loader/test-loader.elf: $(TEST_LOADER_OBJECTS) tests/loader/loader.ld $(TEST_ADDRESS_TABLE_CHECK)
	@mkdir -p $(dir $@)
	$(call test_check_position_independent,$(TEST_LOADER_OBJECTS))
	$(TEST_LD) -T tests/loader/loader.ld --gc-sections --no-undefined --fix-v4bx -o $@ \
	  $(TEST_LOADER_OBJECTS) $(TEST_LIBGCC)
	$(call test_check_no_address_table,$@)

$(TEST_LOADER): $(BUILD)/loader/test-loader.elf
	$(TEST_OBJCOPY) -O binary $< $@

.PHONY: test-loader
test-loader: $(TEST_LOADER)
