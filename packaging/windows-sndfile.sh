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
# checksums pinned below, and Debian's patches (security fixes) are applied
# from the package itself. A finished PREFIX is reused. The last line on
# standard output is the PREFIX.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=packaging/bullseye-root.sh
source "$root/packaging/bullseye-root.sh" # for debian_mirror

package=libsndfile
suite=bookworm
version=1.2.0
debian_revision=1+deb12u1
orig_sha256=62dc4e2bcd45f6f0e89cbc3522cc90eb174dca0eef0a0d19ead289833b390cd7
debian_sha256=77b8c1c5fc6d110f08535ccb76f65c284a441e544a0698e3dee65c5bda882eee

default_cache=/var/cache/tavrik-mic
((EUID == 0)) || default_cache=${XDG_CACHE_HOME:-$HOME/.cache}/tavrik-mic
prefix=${1:-${TAVRIK_ROOT_CACHE:-$default_cache}/mingw-sndfile-$version-$debian_revision}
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

# A deb-src list of our own, so that the machine's apt configuration and
# package lists stay as they are.
mirror=$(debian_mirror)
mkdir -p "$work/lists/partial"
echo "deb-src $mirror $suite main" >"$work/sources.list"
apt_private=(apt-get -o "Dir::Etc::SourceList=$work/sources.list"
  -o Dir::Etc::SourceParts=/dev/null -o "Dir::State::Lists=$work/lists"
  -o "APT::Sandbox::User=$(id -un)")
"${apt_private[@]}" -qq update >&2
(cd "$work" && "${apt_private[@]}" -qq source --download-only "$package=$version-$debian_revision" >&2)

orig=$work/${package}_$version.orig.tar.gz
debian=$work/${package}_$version-$debian_revision.debian.tar.xz
echo "$orig_sha256  $orig" | sha256sum --quiet -c - >&2 || fail "checksum mismatch: $orig"
echo "$debian_sha256  $debian" | sha256sum --quiet -c - >&2 || fail "checksum mismatch: $debian"

source_dir=$work/$package-$version
mkdir -p "$source_dir"
tar -xzf "$orig" -C "$source_dir" --strip-components=1
tar -xJf "$debian" -C "$source_dir"
while read -r patch_name; do
  [[ -z $patch_name || $patch_name == \#* ]] && continue
  patch -d "$source_dir" -p1 --quiet <"$source_dir/debian/patches/$patch_name" >&2
done <"$source_dir/debian/patches/series"

# Built in a staging folder renamed when complete: an interrupted run never
# leaves a prefix that looks finished. The source folder's name is mapped
# away so that the library's bytes do not depend on the temporary folder.
staging=$prefix.new
rm -rf "$staging"
cmake -S "$source_dir" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$staging" \
  -DCMAKE_C_FLAGS="-ffile-prefix-map=$source_dir=$package-$version -ffile-prefix-map=$work/build=build" \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
  -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF -DENABLE_CPACK=OFF -DINSTALL_MANPAGES=OFF \
  -DINSTALL_PKGCONFIG_MODULE=ON >&2
cmake --build "$work/build" -j "$(($(nproc) < 2 ? 1 : 2))" >&2
cmake --install "$work/build" >&2
touch "$staging/.tavrik-sndfile"
rm -rf "$prefix"
mv "$staging" "$prefix"
echo "$prefix"
