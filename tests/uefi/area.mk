# System tests of the UEFI road on EDK2 and U-Boot (tests/uefi/run.py has the cases):
#   make uefi-test      build the images, trees and Secure Boot fixtures, run every case
# Needs the rules of tests/kernel/area.mk (flags of the test programs).
UEFI_BUILD := $(BUILD)/uefi
UEFI_TREES := $(patsubst tests/uefi/trees/%.dts,$(UEFI_BUILD)/trees/%.dtb,$(wildcard tests/uefi/trees/*.dts))

$(UEFI_BUILD)/trees/%.dtb: tests/uefi/trees/%.dts
	@mkdir -p $(dir $@)
	dtc -q -I dts -O dtb -o $@ $<
# A "dtb=" file cut short of the total size its header gives.
$(UEFI_BUILD)/trees/truncated.dtb: $(UEFI_BUILD)/trees/test.dtb
	head -c $$(( $$(stat -c %s $<) / 2 )) $< > $@

$(UEFI_BUILD)/boot-too-large.img: image tests/system/corrupt_image.py
	@mkdir -p $(dir $@)
	python3 tests/system/corrupt_image.py $(BUILD)/boot.img $@ too-large

# Secure Boot: our own keys, an enroller (a small EFI application carrying the
# signed updates), the variables it leaves, and the image signed with db.
UEFI_SECURE := $(UEFI_BUILD)/secure
$(UEFI_SECURE)/db.auth: tests/uefi/secure_boot.py
	rm -rf $(UEFI_SECURE) && python3 tests/uefi/secure_boot.py keys $(UEFI_SECURE)

# The test EFI applications share the enroller's header and layout; $(1) is
# the entry.
TEST_EFI_LAYOUT := tests/uefi/enroll/enroll.ld
test_efi_link = $(TEST_LD) -T $(TEST_EFI_LAYOUT) -e $(1) --defsym=enroll_entry_point=$(1) \
  --gc-sections --no-undefined

ENROLL_SOURCES := uefi/enroll/header.S uefi/enroll/enroll_keys.cpp
ENROLL_OBJECTS := $(addprefix $(TEST_OBJ)/,$(addsuffix .o,$(ENROLL_SOURCES))) $(UEFI_SECURE)/keys.o
-include $(ENROLL_OBJECTS:.o=.d)
$(UEFI_SECURE)/keys.o: tests/uefi/enroll/keys.S $(UEFI_SECURE)/db.auth
	$(TEST_CC) $(TEST_ASFLAGS) -DDB_AUTH='"$(UEFI_SECURE)/db.auth"' \
	  -DKEK_AUTH='"$(UEFI_SECURE)/KEK.auth"' -DPK_AUTH='"$(UEFI_SECURE)/PK.auth"' -c $< -o $@
$(UEFI_SECURE)/enroll.elf: $(ENROLL_OBJECTS) $(TEST_EFI_LAYOUT)
	$(call test_check_position_independent,$(filter-out %header.S.o,$(ENROLL_OBJECTS)))
	$(call test_efi_link,enroll_keys) -o $@ \
	  $(ENROLL_OBJECTS) $(TEST_LIBGCC)
$(UEFI_SECURE)/enroll.efi: $(UEFI_SECURE)/enroll.elf
	$(TEST_OBJCOPY) -O binary $< $@
$(UEFI_BUILD)/vars-secure.fd: $(UEFI_SECURE)/enroll.efi tests/uefi/secure_boot.py
	python3 tests/uefi/secure_boot.py enroll $< $@
$(UEFI_BUILD)/boot-signed.img: image $(UEFI_SECURE)/db.auth
	sbsign --key $(UEFI_SECURE)/db.key --cert $(UEFI_SECURE)/db.crt --output $@ $(BUILD)/boot.img \
	  2>&1 | grep -v "^Signing" || true
	@test -s $@

# An EFI application that measures one event after asking for the TPM event
# log, so that the final-events table holds events before the image runs.
LOG_EVENT_OBJECTS := $(TEST_OBJ)/uefi/enroll/header.S.o $(TEST_OBJ)/uefi/log_event/log_event.cpp.o
-include $(LOG_EVENT_OBJECTS:.o=.d)
$(UEFI_BUILD)/log-event.elf: $(LOG_EVENT_OBJECTS) $(TEST_EFI_LAYOUT)
	@mkdir -p $(dir $@)
	$(call test_check_position_independent,$(filter-out %header.S.o,$(LOG_EVENT_OBJECTS)))
	$(call test_efi_link,log_event) -o $@ \
	  $(LOG_EVENT_OBJECTS) $(TEST_LIBGCC)
$(UEFI_BUILD)/log-event.efi: $(UEFI_BUILD)/log-event.elf
	$(TEST_OBJCOPY) -O binary $< $@

.PHONY: uefi-images uefi-test
uefi-images: image $(UEFI_TREES) $(UEFI_BUILD)/trees/truncated.dtb $(UEFI_BUILD)/boot-too-large.img \
  $(UEFI_BUILD)/vars-secure.fd $(UEFI_BUILD)/boot-signed.img $(UEFI_BUILD)/log-event.efi
uefi-test: uefi-images
	python3 tests/uefi/run.py $(BUILD)

system-test: uefi-test
