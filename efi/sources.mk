# EFI stub sources of the image: every .cpp and .S of efi/. The whole stub runs
# before the start code's address-table fix-up. (The host tests build the
# same .cpp files against the fake firmware; code that only the image can run,
# such as system-register reads, lives in .S files.)
IMAGE_EARLY_SOURCES += $(patsubst $(ROOT)/%,%,$(sort $(wildcard $(ROOT)/efi/*.cpp $(ROOT)/efi/*.S)))
