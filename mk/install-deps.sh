#!/usr/bin/env bash
# Installs what building and testing need on a Debian 12 machine, and fetches
# the armel libfdt (ARMv5TE, ARM state, soft-float) into the build tree.
# Idempotent: does nothing when everything is already there.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

packages=(
  make cmake g++ clang lld libclang-rt-14-dev
  gcc-arm-none-eabi binutils-arm-none-eabi libstdc++-arm-none-eabi-dev libnewlib-dev
  g++-arm-linux-gnueabihf qemu-user qemu-system-arm qemu-efi-arm u-boot-qemu
  device-tree-compiler libfdt-dev xz-utils liblzma-dev
  libgtest-dev googletest python3 python3-pefile python3-pyelftools
  mtools dosfstools swtpm swtpm-tools sbsigntool efitools openssl
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

# libfdt for the image: the armel static library, taken from the binary package
# without adding the architecture to the system (that would replace the host's
# libfdt-dev, which is not multi-arch).
libfdt=$build/deps/libfdt-armel
if [ ! -f "$libfdt/usr/lib/arm-linux-gnueabi/libfdt.a" ]; then
  apt_state=$build/deps/apt-armel
  mkdir -p "$apt_state/lists/partial" "$apt_state/cache/archives/partial" "$libfdt"
  apt_options=(
    -o APT::Architecture=armel -o APT::Architectures::=armel
    -o Dir::State::Lists="$apt_state/lists" -o Dir::Cache="$apt_state/cache"
    -o Dir::State::Status=/dev/null
  )
  apt-get "${apt_options[@]}" update -q >/dev/null
  (cd "$build/deps" && apt-get "${apt_options[@]}" download libfdt-dev:armel)
  dpkg-deb -x "$build/deps"/libfdt-dev_*_armel.deb "$libfdt"
fi
