#!/usr/bin/env bash
# Cross-builds libsndfile for macOS 11.0 and later, arm64 and x86_64, with
# Zig (packaging/zig.sh, cmake/zig-macos.cmake), from the same Debian
# source package as the Windows build (sndfile-source.sh), as static
# libraries with no external codecs: the macOS tool links it in and only
# ever writes WAV.
#
#   bash packaging/macos-sndfile.sh [PREFIX]
#
# writes PREFIX/arm64 and PREFIX/x86_64, each with include/ and
# lib/libsndfile.a. PREFIX defaults to
# ${TAVRIK_ROOT_CACHE:-/var/cache/tavrik-mic}/macos-sndfile-VERSION for root,
# and to ~/.cache/tavrik-mic/macos-sndfile-VERSION (XDG_CACHE_HOME) for a
# user. A finished PREFIX is reused. The last line on standard output is
# the PREFIX.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=packaging/sndfile-source.sh
source "$root/packaging/sndfile-source.sh"

prefix=${1:-$(sndfile_cache)/macos-sndfile-$sndfile_version-$sndfile_debian_revision}
toolchain=$root/cmake/zig-macos.cmake

fail() {
  echo "macos-sndfile: $*" >&2
  exit 1
}

if [[ -f $prefix/.tavrik-sndfile ]]; then
  echo "$prefix"
  exit 0
fi

for tool in cmake patch; do
  command -v "$tool" >/dev/null || fail "$tool is missing (apt-get install cmake patch)"
done
zig=$(bash "$root/packaging/zig.sh" | tail -n1)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source_dir=$(sndfile_fetch "$work")

# Built in a staging folder renamed when complete: an interrupted run never
# leaves a prefix that looks finished.
staging=$prefix.new
rm -rf "$staging"
for arch in arm64 x86_64; do
  start=$(date +%s)
  sndfile_build "$source_dir" "$work/build-$arch" "$staging/$arch" "$toolchain" \
    -DTAVRIK_ZIG="$zig" -DTAVRIK_MACOS_ARCH="$arch"
  echo "macos-sndfile: $arch built in $(($(date +%s) - start)) s" >&2
done
touch "$staging/.tavrik-sndfile"
rm -rf "$prefix"
mv "$staging" "$prefix"
echo "$prefix"
