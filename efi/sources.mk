# EFI stub sources of the image: every .cpp and .S of efi/ and of its groups
# of steps (efi/graphics/, efi/tpm/; efi/uefi/ holds only the firmware's
# definitions). The whole stub runs before the start code's address-table
# fix-up. (The host tests build the same .cpp files against the fake firmware;
# code that only the image can run, such as system-register reads, lives in .S
# files.)
EFI_STUB_SOURCE_FOLDERS := efi efi/graphics efi/tpm
IMAGE_EARLY_SOURCES += $(patsubst $(ROOT)/%,%,$(sort $(foreach folder,$(EFI_STUB_SOURCE_FOLDERS),\
  $(wildcard $(ROOT)/$(folder)/*.cpp $(ROOT)/$(folder)/*.S))))
