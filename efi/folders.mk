# The folders of the EFI stub's sources: efi/ and its groups of steps
# (efi/uefi/ holds only the firmware's definitions, which are headers). For the
# image build (efi/sources.mk) and the stub's ARM tests and fuzzers
# (tests/efi/area.mk).
EFI_STUB_SOURCE_FOLDERS := efi efi/graphics efi/tpm
