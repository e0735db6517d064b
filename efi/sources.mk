# EFI stub sources of the image: every .cpp and .S of the stub's folders
# (efi/folders.mk). The whole stub runs before the start code's address-table
# fix-up. (The host tests build the same .cpp files against the fake firmware;
# code that only the image can run, such as system-register reads, lives in .S
# files.)
include $(ROOT)/efi/folders.mk
IMAGE_EARLY_SOURCES += $(patsubst $(ROOT)/%,%,$(sort $(foreach folder,$(EFI_STUB_SOURCE_FOLDERS),\
  $(wildcard $(ROOT)/$(folder)/*.cpp $(ROOT)/$(folder)/*.S))))
