# shellcheck shell=bash
# Sourced by release.sh and release-test.sh: the Windows x86-64 release,
# dist/tavrik-mic-VERSION-windows-x86_64.zip, one folder
# tavrik-mic-VERSION-windows-x86_64/ holding tavrik-mic.exe, README.md and
# LICENSE.
#
# The exe is cross-built on this machine with Debian's mingw-w64 (the
# toolchain file in cmake/), libsndfile (packaging/windows-sndfile.sh), the
# C++ runtime and winpthread linked in. At load time it may import only
# Windows' own DLLs ($windows_dlls); the sound system, COM and the C
# runtime that ships with Windows are all it finds there.
#
# Reproducible like the tarballs: SOURCE_DATE_EPOCH, the source folder
# mapped away, stripped, no link time stamp in the PE header, and a zip
# with fixed times (UTC), modes and order and no extra fields.
# shellcheck disable=SC2154 # root, version, epoch, fail are release.sh's

# Windows' own DLLs (compared without case): the kernel, the C runtime that
# ships with Windows (msvcrt, or the UCRT through its api-ms-win-crt
# forwarders), COM (ole32, oleaut32) for the MMDevice API and WASAPI, the
# multimedia class scheduler (avrt) a capture thread may join, the command
# line's UTF-16 split (shell32), and advapi32 / user32 for the odd call a
# runtime makes.
windows_dlls='kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+|api-ms-win-core-[a-z0-9-]+|ole32|oleaut32|avrt|shell32|advapi32|user32|ntdll'

windows_name() { echo "tavrik-mic-$version-windows-x86_64"; }

# The DLLs EXE imports at load time, one a line.
windows_imports() {
  x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'
}

# Fails unless EXE imports Windows' own DLLs only; prints them.
windows_check_imports() {
  local exe=$1 dll bad=() all
  all=$(windows_imports "$exe")
  [[ -n $all ]] || fail "$exe: no import table read (not a PE file?)"
  while read -r dll; do
    [[ ${dll,,} =~ ^($windows_dlls)\.dll$ ]] || bad+=("$dll")
  done <<<"$all"
  ((${#bad[@]} == 0)) || fail "$exe imports ${bad[*]} (only Windows' own DLLs are allowed)"
  echo "release: windows-x86_64: imports ${all//$'\n'/ }"
}

# Builds tavrik-mic.exe from a clean copy of the source in WORK and prints
# its path.
windows_build() {
  local work=$1 sndfile start
  start=$(date +%s)
  sndfile=$(bash "$root/packaging/windows-sndfile.sh" | tail -n1)
  copy_source "$work/src"
  SOURCE_DATE_EPOCH=$epoch cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$work/src/cmake/mingw-w64-x86_64.cmake" -DTAVRIK_TESTS=OFF \
    -DTAVRIK_SNDFILE_PREFIX="$sndfile" "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$work/src=." \
    "-DCMAKE_EXE_LINKER_FLAGS=-s -Wl,--no-insert-timestamp" >&2
  SOURCE_DATE_EPOCH=$epoch cmake --build "$work/build" --target tavrik-mic -j"$(nproc)" >&2
  echo "release: windows-x86_64 built in $(($(date +%s) - start)) s" >&2
  echo "$work/build/tavrik-mic.exe"
}

# dist/NAME.zip from EXE and the source's README.md and LICENSE.
windows_zip() {
  local exe=$1 work=$2 name folder
  name=$(windows_name)
  folder=$work/zip/$name
  mkdir -p "$folder"
  cp "$exe" "$folder/tavrik-mic.exe"
  cp "$work/src/README.md" "$work/src/LICENSE" "$folder/"
  chmod 755 "$folder/tavrik-mic.exe"
  chmod 644 "$folder/README.md" "$folder/LICENSE"
  windows_check_imports "$folder/tavrik-mic.exe"
  find "$work/zip" -exec env TZ=UTC touch -h -d "@$epoch" {} +
  rm -f "$root/dist/$name.zip"
  (cd "$work/zip" && find "$name" -type f | LC_ALL=C sort |
    TZ=UTC zip -X -D -9 -q "$root/dist/$name.zip" -@)
}

# The whole Windows release; skipped (with a line saying so) in a tree
# without the Windows platform layer.
windows_release() {
  if [[ ! -d $root/platform/windows ]]; then
    echo "release: no platform/windows in this tree: no Windows zip"
    return 0
  fi
  local work exe
  work=$(mktemp -d)
  exe=$(windows_build "$work")
  windows_zip "$exe" "$work"
  rm -rf "$work"
}
