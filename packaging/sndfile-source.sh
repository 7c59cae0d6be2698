# shellcheck shell=bash
# libsndfile from Debian bookworm's own source package, for the builds that
# link it in statically (windows-sndfile.sh, macos-sndfile.sh): fetched,
# checked against the checksums pinned here and patched with Debian's
# patches (security fixes), then built with no external codecs, as the tool
# only ever writes WAV. Needs $root, the checkout.
# shellcheck disable=SC2154 # root is the sourcing script's

# shellcheck source=packaging/bullseye-root.sh
source "$root/packaging/bullseye-root.sh" # for debian_mirror

sndfile_package=libsndfile
sndfile_suite=bookworm
sndfile_version=1.2.0
sndfile_debian_revision=1+deb12u1
sndfile_orig_sha256=62dc4e2bcd45f6f0e89cbc3522cc90eb174dca0eef0a0d19ead289833b390cd7
sndfile_debian_sha256=77b8c1c5fc6d110f08535ccb76f65c284a441e544a0698e3dee65c5bda882eee

# The cache a finished build is kept in: /var/cache for root, the user's
# own cache otherwise (a user cannot write /var/cache).
sndfile_cache() {
  local default_cache=/var/cache/tavrik-mic
  ((EUID == 0)) || default_cache=${XDG_CACHE_HOME:-$HOME/.cache}/tavrik-mic
  echo "${TAVRIK_ROOT_CACHE:-$default_cache}"
}

# Fetches, checks and patches the source into WORK (a fresh folder) and
# prints the source folder. apt reads a deb-src list of our own, so that
# the machine's apt configuration and package lists stay as they are.
sndfile_fetch() {
  local work=$1 mirror
  command -v patch >/dev/null || {
    echo "sndfile: patch is missing (apt-get install patch)" >&2
    return 1
  }
  mirror=$(debian_mirror)
  mkdir -p "$work/lists/partial"
  echo "deb-src $mirror $sndfile_suite main" >"$work/sources.list"
  local apt_private=(apt-get -o "Dir::Etc::SourceList=$work/sources.list"
    -o Dir::Etc::SourceParts=/dev/null -o "Dir::State::Lists=$work/lists"
    -o "APT::Sandbox::User=$(id -un)")
  "${apt_private[@]}" -qq update >&2
  (cd "$work" && "${apt_private[@]}" -qq source --download-only \
    "$sndfile_package=$sndfile_version-$sndfile_debian_revision" >&2)

  local orig=$work/${sndfile_package}_$sndfile_version.orig.tar.gz
  local debian=$work/${sndfile_package}_$sndfile_version-$sndfile_debian_revision.debian.tar.xz
  local file sum
  for file in "$orig" "$debian"; do
    sum=$sndfile_orig_sha256
    [[ $file == "$debian" ]] && sum=$sndfile_debian_sha256
    echo "$sum  $file" | sha256sum --quiet -c - >&2 || {
      echo "sndfile: checksum mismatch: $file" >&2
      return 1
    }
  done

  local source_dir=$work/$sndfile_package-$sndfile_version patch_name
  mkdir -p "$source_dir"
  tar -xzf "$orig" -C "$source_dir" --strip-components=1
  tar -xJf "$debian" -C "$source_dir"
  while read -r patch_name; do
    [[ -z $patch_name || $patch_name == \#* ]] && continue
    patch -d "$source_dir" -p1 --quiet <"$source_dir/debian/patches/$patch_name" >&2
  done <"$source_dir/debian/patches/series"
  echo "$source_dir"
}

# Builds SOURCE_DIR in BUILD_DIR and installs it into PREFIX, static, with
# the toolchain file TOOLCHAIN and any further CMake options. The source
# and build folders' names are mapped away so that the library's bytes do
# not depend on the temporary folder.
sndfile_build() {
  local source_dir=$1 build_dir=$2 prefix=$3 toolchain=$4
  shift 4
  cmake -S "$source_dir" -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_C_FLAGS="-ffile-prefix-map=$source_dir=$sndfile_package-$sndfile_version -ffile-prefix-map=$build_dir=build" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
    -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF -DENABLE_CPACK=OFF -DINSTALL_MANPAGES=OFF \
    -DINSTALL_PKGCONFIG_MODULE=ON "$@" >&2
  cmake --build "$build_dir" -j "$(($(nproc) < 2 ? 1 : 2))" >&2
  cmake --install "$build_dir" >&2
}
