# shellcheck shell=bash
# The Debian 11 (bullseye) build root of the portable release, sourced by
# release.sh and release-test.sh.
#
# bullseye's C library (2.31) is the oldest the Debian registry still
# serves, so a binary linked there runs on any glibc of that age or newer.
# The root is made once with debootstrap and kept outside the checkout
# (TAVRIK_ROOT_CACHE, default /var/cache/tavrik-mic); later runs reuse it.
# Its folder name carries a hash of the recipe below, so a changed recipe
# makes a new root and the stale ones are removed.
#
# Needs root (debootstrap, chroot, mount): runs through sudo otherwise.

as_root=()
((EUID == 0)) || as_root=(sudo)
host_apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)

root_cache=${TAVRIK_ROOT_CACHE:-/var/cache/tavrik-mic}
root_suite=bullseye
# The compilers and the -dev packages' headers; the native and arm64 run-time
# libraries come with them (the release tests record inside the root and
# under qemu-aarch64 with them).
root_packages=(g++ cmake make pkg-config libpulse-dev libsndfile1-dev libasound2-dev)
root_arm64_packages=(crossbuild-essential-arm64 libpulse-dev:arm64 libsndfile1-dev:arm64
  libasound2-dev:arm64)
# armhf (32-bit ARM with hardware floating point: Raspberry Pi OS and the
# like), built with bullseye's cross compiler and run under qemu-arm.
root_armhf_packages=(crossbuild-essential-armhf libpulse-dev:armhf libsndfile1-dev:armhf
  libasound2-dev:armhf)
root_recipe="$root_suite minbase ${root_packages[*]} arm64: ${root_arm64_packages[*]} armhf: ${root_armhf_packages[*]}"
root_dir="$root_cache/$root_suite-$(sha256sum <<<"$root_recipe" | cut -c1-12)"

# Installs what the host needs to make and use the root, if it is missing.
install_host_tools() {
  local wanted=(debootstrap qemu-user binutils) missing=() package
  for package in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
  done
  ((${#missing[@]} == 0)) && return 0
  "${as_root[@]}" "${host_apt[@]}" update
  "${as_root[@]}" "${host_apt[@]}" install -y --no-install-recommends "${missing[@]}"
}

# The Debian mirror this machine's own apt uses (deb822 .sources or
# one-line .list entries): the first URI of a Debian archive that is not
# the security archive.
debian_mirror() {
  local uri
  uri=$(
    {
      sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
      cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\2/p'
    } | grep -E '^https?://[^ ]+/debian/?$' | head -n1
  )
  if [[ -z $uri ]]; then
    echo "bullseye-root: no Debian mirror in /etc/apt/sources.list(.d)" >&2
    return 1
  fi
  echo "${uri%/}"
}

# Runs a command inside the root with a clean environment; extra
# environment as NAME=VALUE words before the command.
in_root() {
  "${as_root[@]}" chroot "$root_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

# Makes the root unless a finished one with this recipe is there. A root
# is built in a .new folder and renamed when complete, so an interrupted
# run never leaves a half root that looks finished.
ensure_root() {
  install_host_tools
  [[ -f $root_dir/.tavrik-root ]] && return 0
  local mirror staging=$root_dir.new
  mirror=$(debian_mirror)
  "${as_root[@]}" mkdir -p "$root_cache"
  # Stale roots of other recipes and half-made ones.
  local old
  for old in "$root_cache/$root_suite"-*; do
    [[ -e $old && $old != "$staging" ]] && "${as_root[@]}" rm -rf --one-file-system "$old"
  done
  if [[ ! -f $staging/.tavrik-debootstrap ]]; then
    "${as_root[@]}" rm -rf --one-file-system "$staging"
    echo "bullseye-root: debootstrap $root_suite from $mirror into $staging"
    "${as_root[@]}" debootstrap --variant=minbase "$root_suite" "$staging" "$mirror"
    "${as_root[@]}" touch "$staging/.tavrik-debootstrap"
  fi
  local final=$root_dir
  root_dir=$staging
  in_root dpkg --add-architecture arm64
  in_root dpkg --add-architecture armhf
  in_root apt-get update
  in_root apt-get install -y --no-install-recommends "${root_packages[@]}" "${root_arm64_packages[@]}" \
    "${root_armhf_packages[@]}"
  in_root apt-get clean
  root_dir=$final
  # shellcheck disable=SC2016 # expanded by that shell
  "${as_root[@]}" sh -c 'echo "$1" >"$2/.tavrik-root" && mv "$2" "$3"' sh "$root_recipe" "$staging" "$root_dir"
}
