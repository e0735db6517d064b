# EFI stub sources of the image. The whole stub runs before the start code's
# address-table fix-up.
IMAGE_EARLY_SOURCES += \
  efi/system_table.cpp \
  efi/console.cpp \
  efi/format_bounded.cpp \
  efi/text.cpp \
  efi/command_line.cpp \
  efi/options.cpp \
  efi/video_option.cpp \
  efi/tpm_measure.cpp \
  efi/processor_registers.cpp \
  efi/processor_state.cpp \
  efi/secure_boot.cpp \
  efi/file_loader.cpp
