#!/usr/bin/env bash
# Installs what building and testing need on a Debian 12 machine, and fetches
# libfdt's source (Debian's device-tree-compiler source package) into the build
# tree, where the build compiles it with the image's own flags (mk/libfdt.mk).
# Idempotent: does nothing when everything is already there.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

packages=(
  make cmake g++ clang lld libclang-rt-14-dev
  gcc-arm-none-eabi binutils-arm-none-eabi libstdc++-arm-none-eabi-dev libnewlib-dev
  g++-arm-linux-gnueabihf qemu-user qemu-system-arm qemu-efi-arm u-boot-qemu
  device-tree-compiler xz-utils liblzma-dev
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

# libfdt's source: Debian's source package of dtc 1.6.1, fetched through a
# private apt state whose only list is the system's Debian archive with source
# packages (apt checks the files against the archive's signed index), and the
# upstream tarball checked once more against its known digest. Only its
# libfdt/ folder is kept, in build/deps/libfdt-source.
LIBFDT_SOURCE_VERSION=1.6.1-4
LIBFDT_ORIG_TARBALL=device-tree-compiler_1.6.1.orig.tar.xz
LIBFDT_ORIG_SHA256=65cec529893659a49a89740bb362f507a3b94fc8cd791e76a8d6a2b6f3203473
fetch_libfdt_source() {
  local directory=$build/deps/libfdt-source apt_state=$build/deps/apt-source
  [ -f "$directory/fdt_ro.c" ] && return 0
  mkdir -p "$apt_state/parts" "$apt_state/lists/partial" "$apt_state/cache/archives/partial" \
    "$apt_state/download"
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
    > "$apt_state/parts/debian-source.sources"
  local apt_options=(
    -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_state/parts"
    -o Dir::State::Lists="$apt_state/lists" -o Dir::Cache="$apt_state/cache"
    -o Dir::State::Status=/dev/null
  )
  apt-get "${apt_options[@]}" update -q >/dev/null
  (cd "$apt_state/download" && rm -f ./* &&
    apt-get "${apt_options[@]}" source --download-only -q \
      "device-tree-compiler=$LIBFDT_SOURCE_VERSION" >/dev/null 2>&1)
  echo "$LIBFDT_ORIG_SHA256  $apt_state/download/$LIBFDT_ORIG_TARBALL" | sha256sum --check --quiet
  rm -rf "$directory.new" && mkdir -p "$directory.new"
  tar -xJf "$apt_state/download/$LIBFDT_ORIG_TARBALL" -C "$directory.new" --strip-components=2 \
    dtc-1.6.1/libfdt
  rm -rf "$directory" && mv "$directory.new" "$directory"
}
fetch_libfdt_source

# liblzma for armel, for the ARM decoder benchmark, which CI builds.
fetch_arm armel liblzma-dev liblzma-armel usr/lib/arm-linux-gnueabi/liblzma.a

# The ARM benchmark's payload, real ARM code: GCC's cc1 for armel. Only for
# running the benchmark (`install-deps.sh bench`).
if [ "${1:-}" = bench ]; then
  fetch_arm armel cpp-12 cpp-armel usr/lib/gcc/arm-linux-gnueabi/12/cc1
fi
