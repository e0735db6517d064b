# Boot core sources of the image.
IMAGE_EARLY_SOURCES += boot/ram_base.cpp
IMAGE_LATE_SOURCES += \
  boot/image/header.S \
  boot/image/size_table.S \
  boot/image/end_marker.S \
  boot/start.S \
  boot/placement.S \
  boot/finish_setup.S \
  boot/cache_v4.S \
  boot/cache_v6.S \
  boot/cache_v7.S \
  boot/cache_fa526.S \
  boot/cache_mpu.S \
  boot/cache_set_way.S \
  boot/section_map.S \
  boot/cache_dispatch.S \
  boot/kernel_entry.S \
  boot/resume_from_efi_stub.S \
  boot/hyp_stub.S \
  boot/unpack.cpp \
  boot/halt.cpp \
  boot/console.cpp \
  boot/division.cpp

# The boot core's C++ (RAM base check, unpacking driver, halt, console) runs
# once per boot: built for size. The decoder that it calls keeps -O2.
$(addprefix %/,$(addsuffix .o,$(filter boot/%.cpp,$(IMAGE_EARLY_SOURCES) $(IMAGE_LATE_SOURCES)) \
  boot/console_none.cpp boot/console_semihosting.cpp boot/console_pl011.cpp)): CXXFLAGS_ARM += -Os
