#!/usr/bin/env bash
# The release tarballs' binaries, end to end against the tests' private
# microphone (smoke-test.sh: eight exact lines, status 0, a valid 16 kHz
# mono 16-bit WAV holding the tone), as CI runs it after release.sh:
#   x86_64 on this machine (Debian 12);
#   x86_64 inside the Debian 11 build root, with bullseye's libraries and
#     the daemon's folder bind-mounted in, so its socket is reachable;
#   aarch64 under qemu-aarch64, with the root's arm64 libraries (-L);
#   armhf under qemu-arm, with the root's armhf libraries (-L);
#   x86_64 without libpulse, libasound or libsndfile (the tests'
#     libraries_e2e_test, TAVRIK_TEST_TOOL set to the binary);
#   the Windows exe under Wine;
#   the macOS universal binary, which nothing here can run: its folder,
#     both slices, minos 11.0, libSystem its only dylib, arm64 signed
#     (llvm-lipo, llvm-objdump).
#
#   bash packaging/release-test.sh
#
# Needs root (chroot, mount): runs those through sudo otherwise.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=packaging/bullseye-root.sh
source "$root/packaging/bullseye-root.sh"
# shellcheck source=packaging/release-windows.sh
source "$root/packaging/release-windows.sh"
# shellcheck source=packaging/release-macos.sh
source "$root/packaging/release-macos.sh"

fail() {
  echo "release-test: $*" >&2
  exit 1
}

version=$(sed -n 's/^project(tavrik-mic VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ -f $root_dir/.tavrik-root ]] || fail "no build root at $root_dir: run packaging/release.sh first"
install_host_tools
(cd "$root/dist" && sha256sum --quiet -c SHA256SUMS) || fail "dist/SHA256SUMS does not match the tarballs"

# The shared folder is bind-mounted into the root at its own path; the
# trap takes the mount down whatever happens.
work=$(mktemp -d /tmp/tavrik-release-test.XXXXXX)
mounted=""
cleanup() {
  [[ -z $mounted ]] || "${as_root[@]}" umount "$mounted"
  [[ -z $mounted ]] || "${as_root[@]}" rmdir "$mounted" "$(dirname "$mounted")"
  rm -rf "$work"
}
trap cleanup EXIT

for arch in x86_64 aarch64 armhf; do
  tarball=$root/dist/tavrik-mic-$version-linux-$arch.tar.gz
  [[ -f $tarball ]] || fail "no $tarball: run packaging/release.sh first"
  mkdir "$work/$arch"
  tar -C "$work/$arch" -xzf "$tarball"
done
x86_64=$work/x86_64/tavrik-mic-$version-linux-x86_64/tavrik-mic
aarch64=$work/aarch64/tavrik-mic-$version-linux-aarch64/tavrik-mic
armhf=$work/armhf/tavrik-mic-$version-linux-armhf/tavrik-mic

echo "release-test: x86_64 on this machine"
bash "$root/packaging/smoke-test.sh" "$x86_64"

echo "release-test: x86_64 inside the Debian 11 root"
mkdir -m 755 "$work/shared"
cp "$x86_64" "$work/shared/tavrik-mic"
"${as_root[@]}" mkdir -p "$root_dir$work/shared"
mounted=$root_dir$work/shared
"${as_root[@]}" mount --bind "$work/shared" "$mounted"
runner=(chroot "$root_dir")
((EUID == 0)) || runner=(sudo --preserve-env=PULSE_SERVER chroot "$root_dir")
TAVRIK_SMOKE_DIR=$work/shared bash "$root/packaging/smoke-test.sh" "$work/shared/tavrik-mic" -- "${runner[@]}"

echo "release-test: aarch64 under qemu-aarch64"
bash "$root/packaging/smoke-test.sh" "$aarch64" -- qemu-aarch64 -L "$root_dir"

echo "release-test: armhf under qemu-arm"
bash "$root/packaging/smoke-test.sh" "$armhf" -- qemu-arm -L "$root_dir"

# The tests' own cases for a machine without libpulse, libasound or
# libsndfile (a mount namespace hides each), run against the tarball's
# binary; built in build/ as tests/run.sh builds it, if it is not there.
echo "release-test: x86_64 with sound libraries hidden (libraries_e2e_test)"
build=$root/build
cmake -S "$root" -B "$build" -DTAVRIK_TESTS=ON >/dev/null
cmake --build "$build" --target libraries_e2e_test -j"$(nproc)" >/dev/null
"${as_root[@]}" env TAVRIK_TEST_TOOL="$x86_64" "$build/tests/libraries_e2e_test" >"$work/libraries.log" 2>&1 ||
  fail "libraries_e2e_test failed on $x86_64:"$'\n'"$(cat "$work/libraries.log")"
# Skipped cases (no root, no unshare) would prove nothing here.
if grep -q '^\[  SKIPPED \]' "$work/libraries.log"; then
  fail "libraries_e2e_test skipped cases:"$'\n'"$(cat "$work/libraries.log")"
fi
tail -n1 "$work/libraries.log"

# The Windows zip: its one folder and three files, the exe's imports, and
# one recording under Wine against the private microphone, stopped by the
# closing of its stdin (the Windows tests' own case, run on the zipped exe).
if [[ -d $root/platform/windows ]]; then
  echo "release-test: windows-x86_64 under Wine"
  zip=$root/dist/$(windows_name).zip
  [[ -f $zip ]] || fail "no $zip: run packaging/release.sh first"
  mkdir "$work/windows"
  unzip -q "$zip" -d "$work/windows"
  listed=$(cd "$work/windows" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
  expected="./$(windows_name) ./$(windows_name)/LICENSE ./$(windows_name)/README.md ./$(windows_name)/tavrik-mic.exe "
  [[ $listed == "$expected" ]] || fail "the zip holds $listed, not $expected"
  exe=$work/windows/$(windows_name)/tavrik-mic.exe
  windows_check_imports "$exe"
  cmake --build "$build" --target windows_e2e_test -j"$(nproc)" >/dev/null
  TAVRIK_TEST_WINDOWS_EXE=$exe "$build/tests/windows_e2e_test" \
    --gtest_filter='Stops/HeldRecording.CapturesTheToneUntilTheStop/MonitorStdinClosed' \
    >"$work/windows.log" 2>&1 || fail "the zipped exe failed under Wine:"$'\n'"$(cat "$work/windows.log")"
  if ! grep -q '^\[  PASSED  \] 1 test' "$work/windows.log"; then
    fail "the Windows test did not run:"$'\n'"$(cat "$work/windows.log")"
  fi
  tail -n1 "$work/windows.log"
fi

# The macOS tarball: its one folder and four files, and the universal
# binary's load commands (release-macos.sh's check, run on the unpacked file).
if [[ -d $root/platform/macos ]]; then
  echo "release-test: macos-universal (load commands only: nothing here runs Mach-O code)"
  macos_tools
  tarball=$root/dist/$(macos_name).tar.gz
  [[ -f $tarball ]] || fail "no $tarball: run packaging/release.sh first"
  mkdir "$work/macos"
  tar -C "$work/macos" -xzf "$tarball"
  listed=$(cd "$work/macos" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
  expected="./$(macos_name) ./$(macos_name)/LICENSE ./$(macos_name)/README.md ./$(macos_name)/tavrik-mic ./$(macos_name)/tavrik-mic.1 "
  [[ $listed == "$expected" ]] || fail "the macOS tarball holds $listed, not $expected"
  [[ -x $work/macos/$(macos_name)/tavrik-mic ]] || fail "the macOS tavrik-mic is not executable"
  macos_check "$work/macos/$(macos_name)/tavrik-mic"
fi

echo "release-test: all passed"
