# shellcheck shell=bash
# Sourced by release.sh and release-test.sh: the macOS release,
# dist/tavrik-mic-VERSION-macos-universal.tar.gz, one folder
# tavrik-mic-VERSION-macos-universal/ holding tavrik-mic (one universal
# binary: x86_64 and arm64), tavrik-mic.1, README.md and LICENSE.
#
# Each architecture is cross-built on this machine with Zig
# (packaging/zig.sh, cmake/zig-macos.cmake) for macOS 11.0 and later, with
# libsndfile (packaging/macos-sndfile.sh) and libc++ linked in; the two are
# joined with llvm-lipo. At load time the binary may need only
# /usr/lib/libSystem.B.dylib: the frameworks are opened when it runs. The
# arm64 slice carries the ad hoc code signature of Zig's linker, without
# which Apple Silicon runs nothing.
#
# Reproducible like the tarballs: SOURCE_DATE_EPOCH, the source and Zig's
# folders mapped away, stripped, and a tarball with fixed names, times and
# owners. Zig's linker derives the LC_UUID from the contents.
# shellcheck disable=SC2154 # root, version, epoch, fail are release.sh's

macos_architectures=(x86_64 arm64)
macos_lipo=llvm-lipo-14
macos_objdump=llvm-objdump-14
macos_objcopy=llvm-objcopy-14

macos_name() { echo "tavrik-mic-$version-macos-universal"; }

# Installs llvm (lipo and objdump for Mach-O) if it is missing.
macos_tools() {
  command -v "$macos_lipo" >/dev/null && command -v "$macos_objdump" >/dev/null &&
    command -v "$macos_objcopy" >/dev/null && return 0
  local as_root=()
  ((EUID == 0)) || as_root=(sudo)
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
    install -y --no-install-recommends llvm-14 >&2
}

# The load commands of ARCH's slice of BINARY.
macos_headers() {
  "$macos_objdump" --macho --private-headers --arch="$2" "$1"
}

# The Info.plist embedded in ARCH's slice of BINARY (its __TEXT,__info_plist
# section), or nothing.
macos_info_plist() {
  local binary=$1 arch=$2 scratch
  scratch=$(mktemp -d)
  "$macos_lipo" -thin "$arch" "$binary" -output "$scratch/slice" &&
    "$macos_objcopy" --dump-section "__TEXT,__info_plist=$scratch/plist" "$scratch/slice" \
      "$scratch/copy" 2>/dev/null && cat "$scratch/plist"
  rm -rf "$scratch"
}

# Fails unless BINARY is universal with exactly both architectures, each
# for macOS 11.0, loading /usr/lib/libSystem.B.dylib alone, with an
# Info.plist naming the bundle identifier and the microphone's usage, and
# the arm64 slice signed; prints what it found.
macos_check() {
  local binary=$1 archs arch headers minos dylibs plist
  archs=$("$macos_lipo" -archs "$binary" 2>&1) || fail "$binary: not a Mach-O file ($archs)"
  [[ $(xargs -n1 <<<"$archs" | LC_ALL=C sort | xargs) == "arm64 x86_64" ]] ||
    fail "$binary holds \"$archs\", not arm64 and x86_64"
  "$macos_lipo" -info "$binary" | grep -q '^Architectures in the fat file' ||
    fail "$binary is not a universal binary"
  for arch in "${macos_architectures[@]}"; do
    headers=$(macos_headers "$binary" "$arch")
    minos=$(awk '/cmd LC_BUILD_VERSION/ {found = 1} found && $1 == "minos" {print $2; exit}' <<<"$headers")
    [[ $minos == 11.0 ]] || fail "$binary ($arch): minos ${minos:-missing}, not 11.0"
    # Every dylib it names at load time (weak, re-exported, lazy or upward too).
    dylibs=$(awk '/cmd LC_(LOAD|LOAD_WEAK|REEXPORT|LAZY_LOAD|LOAD_UPWARD)_DYLIB$/ {found = 1}
      found && $1 == "name" {print $2; found = 0}' <<<"$headers")
    [[ $dylibs == /usr/lib/libSystem.B.dylib ]] ||
      fail "$binary ($arch) loads ${dylibs//$'\n'/ } (only /usr/lib/libSystem.B.dylib is allowed)"
    plist=$(macos_info_plist "$binary" "$arch")
    if ! grep -q '<key>CFBundleIdentifier</key>' <<<"$plist" ||
      ! grep -q '<key>NSMicrophoneUsageDescription</key>' <<<"$plist"; then
      fail "$binary ($arch) has no Info.plist with CFBundleIdentifier and NSMicrophoneUsageDescription"
    fi
    if [[ $arch == arm64 ]] && ! grep -q 'cmd LC_CODE_SIGNATURE$' <<<"$headers"; then
      fail "$binary (arm64) has no code signature: Apple Silicon would not run it"
    fi
    echo "release: macos-$arch: minos $minos, loads $dylibs, Info.plist$([[ $arch != arm64 ]] || echo ", signed")"
  done
}

# Builds ARCH's tavrik-mic from the clean copy of the source in WORK/src
# and prints its path.
macos_build() {
  local work=$1 arch=$2 zig=$3 sndfile=$4 start
  start=$(date +%s)
  SOURCE_DATE_EPOCH=$epoch cmake -S "$work/src" -B "$work/build-$arch" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$work/src/cmake/zig-macos.cmake" -DTAVRIK_ZIG="$zig" \
    -DTAVRIK_MACOS_ARCH="$arch" -DTAVRIK_TESTS=OFF -DTAVRIK_SNDFILE_PREFIX="$sndfile/$arch" \
    "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$work/src=." "-DCMAKE_EXE_LINKER_FLAGS=-s -Wl,-dead_strip" >&2
  SOURCE_DATE_EPOCH=$epoch cmake --build "$work/build-$arch" --target tavrik-mic -j"$(nproc)" >&2
  echo "release: macos-$arch built in $(($(date +%s) - start)) s" >&2
  echo "$work/build-$arch/tavrik-mic"
}

# dist/NAME.tar.gz from the universal BINARY and the source's documents.
macos_tarball() {
  local binary=$1 work=$2 name folder
  name=$(macos_name)
  folder=$work/tar/$name
  mkdir -p "$folder"
  cp "$binary" "$folder/tavrik-mic"
  cp "$work/src/doc/tavrik-mic.1" "$work/src/README.md" "$work/src/LICENSE" "$folder/"
  macos_check "$folder/tavrik-mic"
  tar -C "$work/tar" --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
    --mode=u=rwX,go=rX --format=gnu -cf - "$name" | gzip -9n >"$root/dist/$name.tar.gz"
}

# The whole macOS release; skipped (with a line saying so) in a tree
# without the macOS platform layer.
macos_release() {
  if [[ ! -d $root/platform/macos ]]; then
    echo "release: no platform/macos in this tree: no macOS tarball"
    return 0
  fi
  macos_tools
  local work zig sndfile arch slices=()
  zig=$(bash "$root/packaging/zig.sh" | tail -n1)
  sndfile=$(bash "$root/packaging/macos-sndfile.sh" | tail -n1)
  work=$(mktemp -d)
  copy_source "$work/src"
  for arch in "${macos_architectures[@]}"; do
    slices+=("$(macos_build "$work" "$arch" "$zig" "$sndfile")")
  done
  "$macos_lipo" -create "${slices[@]}" -output "$work/tavrik-mic"
  macos_tarball "$work/tavrik-mic" "$work"
  rm -rf "$work"
}

# Run on its own (bash packaging/release-macos.sh), it makes the macOS
# tarball alone, for working on it; release.sh makes it with the rest.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  root=$(cd "$(dirname "$0")/.." && pwd)
  # shellcheck source=packaging/copy-source.sh
  source "$root/packaging/copy-source.sh"
  fail() {
    echo "release: $*" >&2
    exit 1
  }
  version=$(sed -n 's/^project(tavrik-mic VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  epoch=$(git -C "$root" log -1 --format=%ct)
  mkdir -p "$root/dist"
  macos_release
fi
