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

# ARM packages taken from their binary packages without adding the
# architecture to the system (that would replace the host's libfdt-dev, which
# is not multi-arch): a private apt state per architecture in the build tree,
# one update, then `apt-get download` and `dpkg-deb -x` into
# build/deps/<directory>.
declare -A apt_updated=()
fetch_arm() {  # architecture, package, directory, a file that shows it is there
  local architecture=$1 package=$2 directory=$build/deps/$3 witness=$4
  local apt_state=$build/deps/apt-$architecture
  local apt_options=(
    -o APT::Architecture="$architecture" -o APT::Architectures::="$architecture"
    -o Dir::State::Lists="$apt_state/lists" -o Dir::Cache="$apt_state/cache"
    -o Dir::State::Status=/dev/null
  )
  [ -f "$directory/$witness" ] && return 0
  mkdir -p "$apt_state/lists/partial" "$apt_state/cache/archives/partial" "$directory"
  if [ -z "${apt_updated[$architecture]:-}" ]; then
    apt-get "${apt_options[@]}" update -q >/dev/null
    apt_updated[$architecture]=yes
  fi
  (cd "$build/deps" && rm -f "${package}"_*_"$architecture".deb &&
    apt-get "${apt_options[@]}" download "$package:$architecture")
  dpkg-deb -x "$build/deps/${package}"_*_"$architecture".deb "$directory"
}
fetch_armel() { fetch_arm armel "$@"; }

# libfdt for the image; liblzma for the ARM decoder benchmark, which CI builds.
fetch_armel libfdt-dev libfdt-armel usr/lib/arm-linux-gnueabi/libfdt.a
fetch_armel liblzma-dev liblzma-armel usr/lib/arm-linux-gnueabi/liblzma.a
# The armhf libfdt (Thumb-2, ARMv7): the image takes from it the objects that
# only the EFI stub uses (mk/libfdt_image.py).
fetch_arm armhf libfdt-dev libfdt-armhf usr/lib/arm-linux-gnueabihf/libfdt.a

# The ARM benchmark's payload, real ARM code: GCC's cc1 for armel. Only for
# running the benchmark (`install-deps.sh bench`).
if [ "${1:-}" = bench ]; then
  fetch_armel cpp-12 cpp-armel usr/lib/gcc/arm-linux-gnueabi/12/cc1
fi
