#!/usr/bin/env bash
# Builds the portable release: one tarball per Linux architecture, for an
# editor extension to bundle.
#
#   bash packaging/release.sh
#
# writes dist/tavrik-mic-VERSION-linux-x86_64.tar.gz,
# dist/tavrik-mic-VERSION-linux-aarch64.tar.gz,
# dist/tavrik-mic-VERSION-linux-armhf.tar.gz and dist/SHA256SUMS. Each
# tarball holds one folder tavrik-mic-VERSION-linux-ARCH/ with tavrik-mic,
# tavrik-mic.1, LICENSE and README.md. With them, the Windows x86-64 zip
# (release-windows.sh): dist/tavrik-mic-VERSION-windows-x86_64.zip, and the
# macOS universal tarball (release-macos.sh):
# dist/tavrik-mic-VERSION-macos-universal.tar.gz.
#
# The binaries are built in a Debian 11 root (bullseye-root.sh), aarch64
# and armhf with bullseye's cross compilers, with the C++ runtime linked
# in. Each is then checked: at load time it may need only the C library
# (libc, libm, libdl, libpthread, the dynamic loader) and no GLIBC symbol
# version above its architecture's floor (glibc_floors); the sound
# libraries are opened at run time.
#
# The bytes are meant to depend only on the commit: the build runs in a
# fixed folder of the root, SOURCE_DATE_EPOCH is the commit's time, and the
# tarballs carry fixed names, times and owners.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# The newest GLIBC symbol version a release binary may need (measured:
# see doc/packaging.md, "Bundling it"). On armhf, as on every 32-bit
# architecture, glibc 2.28 gave fcntl a new version (the old one stays for
# old binaries), so any binary built with a newer glibc needs 2.28 there.
declare -A glibc_floors=([x86_64]=2.17 [aarch64]=2.17 [armhf]=2.28)
architectures=(x86_64 aarch64 armhf)

# shellcheck source=packaging/bullseye-root.sh
source "$root/packaging/bullseye-root.sh"
# shellcheck source=packaging/copy-source.sh
source "$root/packaging/copy-source.sh"
# shellcheck source=packaging/release-windows.sh
source "$root/packaging/release-windows.sh"
# shellcheck source=packaging/release-macos.sh
source "$root/packaging/release-macos.sh"

fail() {
  echo "release: $*" >&2
  exit 1
}

version=$(sed -n 's/^project(tavrik-mic VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ -n $version ]] || fail "no project() VERSION in CMakeLists.txt"
if git -C "$root" rev-parse --verify -q HEAD >/dev/null; then
  epoch=$(git -C "$root" log -1 --format=%ct)
else
  epoch=$(stat -c %Y "$root/CMakeLists.txt")
fi

# CMake's options for ARCH inside the root, and the environment they need.
cmake_options() {
  local arch=$1
  local options=(-DCMAKE_BUILD_TYPE=Release -DTAVRIK_TESTS=OFF -DTAVRIK_STATIC_RUNTIME=ON
    "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=/build/src=."
    "-DCMAKE_EXE_LINKER_FLAGS=-s")
  if [[ $arch == aarch64 ]]; then
    options+=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64
      -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++)
  elif [[ $arch == armhf ]]; then
    options+=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=arm
      -DCMAKE_CXX_COMPILER=arm-linux-gnueabihf-g++)
  fi
  printf '%s\n' "${options[@]}"
}

pkg_config_path() {
  case $1 in
    x86_64) echo /usr/lib/x86_64-linux-gnu/pkgconfig:/usr/share/pkgconfig ;;
    aarch64) echo /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig ;;
    armhf) echo /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig ;;
  esac
}

# Builds ARCH from /build/src into /build/ARCH, from clean.
build() {
  local arch=$1 options start
  mapfile -t options < <(cmake_options "$arch")
  start=$(date +%s)
  in_root rm -rf "/build/$arch"
  in_root SOURCE_DATE_EPOCH="$epoch" PKG_CONFIG_LIBDIR="$(pkg_config_path "$arch")" \
    cmake -S /build/src -B "/build/$arch" "${options[@]}" >/dev/null
  in_root SOURCE_DATE_EPOCH="$epoch" cmake --build "/build/$arch" -j"$(nproc)"
  echo "release: $arch built in $(($(date +%s) - start)) s"
}

# The load-time needs of BINARY: only the C library's parts, and no GLIBC
# version above the floor. Prints the highest version and the symbols
# that need it.
check_binary() {
  local binary=$1 glibc_floor=${glibc_floors[$2]} needed highest symbols
  needed=$(readelf -dW "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  local library bad=()
  for library in $needed; do
    [[ $library =~ ^(libc|libm|libdl|libpthread)\.so\.[0-9]+$ || $library =~ ^ld-linux[-a-z0-9_.]*\.so\.[0-9]+$ ]] ||
      bad+=("$library")
  done
  ((${#bad[@]} == 0)) || fail "$binary needs at load time: ${bad[*]} (only the C library is allowed)"
  highest=$(readelf -VW "$binary" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n1)
  symbols=$(readelf --dyn-syms -W "$binary" | awk -v v="@GLIBC_$highest" 'index($8, v) {print $8}' |
    sed 's/@.*//' | sort -u | tr '\n' ' ')
  # Where every symbol has it, it is the architecture's first version.
  (($(wc -w <<<"$symbols") <= 5)) || symbols="$(wc -w <<<"$symbols") symbols, the architecture's first version "
  if [[ $(printf '%s\n%s\n' "$highest" "$glibc_floor" | sort -V | tail -n1) != "$glibc_floor" ]]; then
    fail "$binary needs GLIBC_$highest (${symbols% }), above the floor $glibc_floor"
  fi
  echo "release: $(basename "$(dirname "$binary")"): needs ${needed//$'\n'/ }; highest GLIBC_$highest (${symbols% })"
}

# dist/tavrik-mic-VERSION-linux-ARCH.tar.gz from the built binary and the
# documents in the source copy, with fixed names, times, owners and modes.
package() {
  local arch=$1 name folder
  name=tavrik-mic-$version-linux-$arch
  folder=$work/$arch/$name
  mkdir -p "$folder"
  cp "$root_dir/build/$arch/tavrik-mic" "$folder/tavrik-mic"
  cp "$root_dir/build/src/doc/tavrik-mic.1" "$folder/tavrik-mic.1"
  cp "$root_dir/build/src/LICENSE" "$root_dir/build/src/README.md" "$folder/"
  check_binary "$folder/tavrik-mic" "$arch"
  tar -C "$work/$arch" --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
    --mode=u=rwX,go=rX --format=gnu -cf - "$name" | gzip -9n >"$root/dist/$name.tar.gz"
}

ensure_root
# One build at a time in the root's /build: another run waits here.
exec 9<"$root_dir"
flock 9
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy_source "$work/src"
in_root rm -rf /build
"${as_root[@]}" mkdir -p "$root_dir/build"
tar -C "$work/src" -cf - . | "${as_root[@]}" tar -C "$root_dir/build" --no-same-owner -xf - --transform 's,^\.,src,'
rm -rf "$work/src"

mkdir -p "$root/dist"
rm -f "$root"/dist/tavrik-mic-*-linux-*.tar.gz "$root"/dist/tavrik-mic-*-macos-*.tar.gz "$root/dist/SHA256SUMS"
for arch in "${architectures[@]}"; do
  build "$arch"
  package "$arch"
done
(cd "$root/dist" && sha256sum tavrik-mic-"$version"-linux-*.tar.gz >SHA256SUMS)
# The Windows zip (release-windows.sh), built on this machine, not in the root.
windows_release
[[ ! -f $root/dist/$(windows_name).zip ]] || (cd "$root/dist" && sha256sum "$(windows_name).zip" >>SHA256SUMS)
# The macOS universal tarball (release-macos.sh), cross-built with Zig here.
macos_release
[[ ! -f $root/dist/$(macos_name).tar.gz ]] || (cd "$root/dist" && sha256sum "$(macos_name).tar.gz" >>SHA256SUMS)
cat "$root/dist/SHA256SUMS"
