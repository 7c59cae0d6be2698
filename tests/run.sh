#!/usr/bin/env bash
# Installs what the tests need on Debian 12, builds, and runs every test.
#
#   bash tests/run.sh                               # the plain build
#   bash tests/run.sh --sanitize address,undefined  # or --sanitize thread
#
# The plain run also cross-builds the Windows exe (mingw-w64, into
# build-windows/) and runs its tests under Wine; the sanitizer runs test
# the Linux build only, and skip the Windows tests.
#
# Sanitizer reports go to files (the tool keeps its stderr for its own
# lines), so any report found after the run fails it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=""
if [[ ${1:-} == --sanitize ]]; then sanitize=${2:?--sanitize needs a list, e.g. thread}; fi

packages=(g++ cmake make pkg-config libpulse-dev libsndfile1-dev libasound2-dev libgtest-dev
          pulseaudio pulseaudio-utils util-linux libasound2-plugins jackd2
          pipewire pipewire-bin pipewire-pulse wireplumber libspa-0.2-modules)
[[ -n $sanitize ]] || packages+=(g++-mingw-w64-x86-64-posix wine wine64 patch)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
  ((EUID == 0)) || apt=(sudo "${apt[@]}")
  "${apt[@]}" update
  "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
fi

# The Windows exe, once the Windows platform layer is in the tree: its
# libsndfile is cross-built once and cached (packaging/windows-sndfile.sh).
windows_exe=""
if [[ -z $sanitize && -d $root/platform/windows ]]; then
  sndfile_prefix=$(bash "$root/packaging/windows-sndfile.sh" | tail -n1)
  cmake -S "$root" -B "$root/build-windows" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTAVRIK_SNDFILE_PREFIX="$sndfile_prefix" \
    -DTAVRIK_WERROR="${TAVRIK_WERROR:-OFF}"
  cmake --build "$root/build-windows" -j"$(nproc)"
  windows_exe=$root/build-windows/tavrik-mic.exe
fi

build="$root/build${sanitize:+-${sanitize//,/-}}"
type=RelWithDebInfo
[[ -z $sanitize ]] || type=Debug
# TAVRIK_WERROR=ON (CI sets it) makes warnings errors; a user's build only warns.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="$type" -DTAVRIK_SANITIZE="$sanitize" -DTAVRIK_TESTS=ON \
  -DTAVRIK_WERROR="${TAVRIK_WERROR:-OFF}" -DTAVRIK_WINDOWS_EXE="$windows_exe"
cmake --build "$build" -j"$(nproc)"

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export ASAN_OPTIONS="log_path=$reports/asan"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1"
export TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$root/tests/tsan.supp"
ctest --test-dir "$build" --output-on-failure
if compgen -G "$reports/*" >/dev/null; then
  cat "$reports"/*
  echo "tests/run.sh: sanitizer reports above" >&2
  exit 1
fi
# The Node client (clients/node), plain build only: its tests against this
# build's binary and the private microphones, and its TypeScript
# declarations checked by the compiler its package-lock.json pins. Node and
# npm may come from elsewhere than Debian: look for the commands.
if [[ -z $sanitize ]]; then
  node_tools=()
  command -v node >/dev/null || node_tools+=(nodejs)
  command -v npm >/dev/null || node_tools+=(npm)
  if ((${#node_tools[@]})); then
    apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
    ((EUID == 0)) || apt=(sudo "${apt[@]}")
    "${apt[@]}" update
    "${apt[@]}" install -y --no-install-recommends "${node_tools[@]}"
  fi
  [[ -d $root/clients/node/node_modules/typescript ]] ||
    npm ci --prefix "$root/clients/node" --no-audit --no-fund
  # The Windows exe, where this tree builds one, for the stop through Wine.
  windows_tool=$root/build-windows/tavrik-mic.exe
  [[ -d $root/platform/windows && -f $windows_tool ]] || windows_tool=""
  TAVRIK_BIN="$build/tavrik-mic" TAVRIK_WIN_EXE="$windows_tool" node --test "$root/clients/node/test/"
fi
echo "tests/run.sh: all tests passed${sanitize:+ under $sanitize}"
