# libfdt for the image, compiled from its source (LIBFDT_SOURCE) with a section
# per function, so that the link keeps only what is called. fdt.c and fdt_ro.c
# (checking, walking and reading a tree) serve the raw road's RAM base check and
# the EFI stub; the rest only the EFI stub. Everything runs before the fix-up.
LIBFDT_RAW_ROAD_SOURCES := fdt fdt_ro
LIBFDT_EFI_SOURCES := fdt_rw fdt_sw fdt_wip fdt_empty_tree
LIBFDT_OBJ := $(BUILD)/image-obj/libfdt
LIBFDT_OBJECTS := $(LIBFDT_RAW_ROAD_SOURCES:%=$(LIBFDT_OBJ)/arm/%.o) \
  $(LIBFDT_EFI_SOURCES:%=$(LIBFDT_OBJ)/thumb/%.o)

$(LIBFDT_OBJ)/arm/%.o: $(LIBFDT_SOURCE)/%.c $(ROOT)/mk/toolchain.mk $(ROOT)/mk/libfdt.mk
	@mkdir -p $(dir $@)
	$(CC_ARM) $(LIBFDT_RAW_ROAD_CFLAGS) -MMD -MP -c $< -o $@
$(LIBFDT_OBJ)/thumb/%.o: $(LIBFDT_SOURCE)/%.c $(ROOT)/mk/toolchain.mk $(ROOT)/mk/libfdt.mk
	@mkdir -p $(dir $@)
	$(CC_ARM) $(LIBFDT_EFI_CFLAGS) -MMD -MP -c $< -o $@
-include $(LIBFDT_OBJECTS:.o=.d)

$(LIBFDT_IMAGE): $(LIBFDT_OBJECTS)
	@rm -f $@
	$(CROSS)ar rcsD $@ $^
