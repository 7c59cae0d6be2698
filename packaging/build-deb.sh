#!/usr/bin/env bash
# Builds the Debian package on Debian 12 and prints where it is.
#
#   bash packaging/build-deb.sh                          # build and run the tests
#   DEB_BUILD_OPTIONS=nocheck bash packaging/build-deb.sh  # skip the tests
#
# Installs the build dependencies (apt-get; sudo only when not root), builds
# with dpkg-buildpackage from a copy of the tree in a temporary folder (the
# checkout gets no build artefacts), copies the results and the build log
# to dist/, checks them with lintian (an error or a warning fails the
# build) and the log with blhc (every compile and link got Debian's
# hardening flags), and prints the .deb's path as the last line.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
nocheck=0
[[ " ${DEB_BUILD_OPTIONS:-} " != *" nocheck "* ]] || nocheck=1

# Waits for a dpkg lock another apt holds instead of failing at once.
apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
((EUID == 0)) || apt=(sudo "${apt[@]}")
install_build_dependencies() {
  local profile=()
  ((nocheck == 0)) || profile=(-P nocheck)
  if command -v lintian >/dev/null && command -v blhc >/dev/null &&
    command -v dpkg-checkbuilddeps >/dev/null &&
    (cd "$root" && dpkg-checkbuilddeps "${profile[@]}" 2>/dev/null); then
    return 0
  fi
  "${apt[@]}" update
  "${apt[@]}" build-dep -y "${profile[@]}" "$root"
  "${apt[@]}" install -y --no-install-recommends lintian blhc
}

# The package version and the program's version are one number.
check_versions_agree() {
  local package cmake
  package=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
  cmake=$(sed -n 's/^project(tavrik-mic VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  if [[ $package != "$cmake" ]]; then
    echo "build-deb: debian/changelog says $package, CMakeLists.txt says $cmake" >&2
    return 1
  fi
}

# shellcheck source=packaging/copy-source.sh
source "$root/packaging/copy-source.sh"

install_build_dependencies
check_versions_agree

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy_source "$work/tavrik-mic"
profiles=()
((nocheck == 0)) || profiles=(-Pnocheck)
(cd "$work/tavrik-mic" && dpkg-buildpackage -us -uc -b -Jauto "${profiles[@]}") 2>&1 |
  tee "$work/tavrik-mic.build"

mkdir -p "$root/dist"
rm -f "$root"/dist/tavrik-mic_* "$root"/dist/tavrik-mic-dbgsym_* "$root/dist/tavrik-mic.build"
cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$work/tavrik-mic.build" "$root/dist/"
changes=$(ls "$root"/dist/tavrik-mic_*.changes)
lintian --display-info --fail-on error,warning "$changes"
blhc "$root/dist/tavrik-mic.build"
ls "$root"/dist/tavrik-mic_*.deb
