#!/usr/bin/env bash
# Cross-builds libsndfile for Windows x86-64 (mingw-w64) from Debian
# bookworm's own source package, as a static library with no external
# codecs: the Windows tool links it in and only ever writes WAV.
#
#   bash packaging/windows-sndfile.sh [PREFIX]
#
# PREFIX defaults to ${TAVRIK_ROOT_CACHE:-/var/cache/tavrik-mic}/mingw-sndfile-VERSION
# for root, and to ~/.cache/tavrik-mic/mingw-sndfile-VERSION (XDG_CACHE_HOME)
# for a user, who cannot write /var/cache.
# The source comes through apt (a private deb-src list, the mirror this
# machine's apt already uses), its tarballs are checked against the
# checksums pinned in sndfile-source.sh, and Debian's patches (security
# fixes) are applied from the package itself. A finished PREFIX is reused.
# The last line on standard output is the PREFIX.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=packaging/sndfile-source.sh
source "$root/packaging/sndfile-source.sh"

prefix=${1:-$(sndfile_cache)/mingw-sndfile-$sndfile_version-$sndfile_debian_revision}
toolchain=$root/cmake/mingw-w64-x86_64.cmake

fail() {
  echo "windows-sndfile: $*" >&2
  exit 1
}

if [[ -f $prefix/.tavrik-sndfile ]]; then
  echo "$prefix"
  exit 0
fi

for tool in x86_64-w64-mingw32-gcc-posix cmake patch; do
  command -v "$tool" >/dev/null || fail "$tool is missing (apt-get install g++-mingw-w64-x86-64-posix cmake patch)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source_dir=$(sndfile_fetch "$work")

# Built in a staging folder renamed when complete: an interrupted run never
# leaves a prefix that looks finished.
staging=$prefix.new
rm -rf "$staging"
sndfile_build "$source_dir" "$work/build" "$staging" "$toolchain"
touch "$staging/.tavrik-sndfile"
rm -rf "$prefix"
mv "$staging" "$prefix"
echo "$prefix"
