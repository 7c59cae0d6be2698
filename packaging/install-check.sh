#!/usr/bin/env bash
# The package's life on this machine, as CI runs it after build-deb.sh:
# installs dist/tavrik-mic_*.deb with apt-get, records once with the
# installed /usr/bin/tavrik-mic (smoke-test.sh), finds the man page, then
# purges the package and checks that nothing of it is left.
#
#   bash packaging/install-check.sh
#
# It removes tavrik-mic from the machine at the end, also a copy that was
# installed before it ran.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
page=/usr/share/man/man1/tavrik-mic.1.gz
# Waits for a dpkg lock another apt holds instead of failing at once.
apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
((EUID == 0)) || apt=(sudo "${apt[@]}")

fail() {
  echo "install-check: $*" >&2
  exit 1
}

# The dpkg path-exclude rule that drops PATH at unpacking (minimal and
# container images drop the man pages this way), or nothing. As in dpkg,
# the last rule that matches wins, so a later path-include keeps the file.
excluding_rule() {
  local path=$1 rule pattern last=""
  while read -r rule pattern; do
    [[ $rule == path-include || $rule == path-exclude ]] || continue
    # shellcheck disable=SC2053 # unquoted: dpkg's pattern is a glob
    [[ $path == $pattern ]] && last="$rule $pattern"
  done < <(cat /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/* 2>/dev/null | sed 's/=/ /')
  [[ $last != path-exclude* ]] || echo "$last"
}

# Renders the page in FILE ('-' for standard input) and checks its NAME line.
check_renders() {
  local text
  text=$(MANPAGER=cat MANWIDTH=80 man -l "$1" 2>/dev/null) || fail "man cannot render $2"
  grep -q "tavrik-mic - record the microphone for push-to-talk dictation" <<<"$text" ||
    fail "$2 has no NAME line"
}

check_man_page() {
  local deb=$1 rule
  dpkg-deb -c "$deb" | grep -q " \.$page\$" || fail "the package has no $page"
  command -v man >/dev/null || "${apt[@]}" install -y --no-install-recommends man-db
  rule=$(excluding_rule "$page")
  if [[ -z $rule ]]; then
    local found
    found=$(man -w tavrik-mic) || fail "man -w tavrik-mic finds no page"
    [[ $found == "$page" ]] || fail "man -w tavrik-mic says $found, not $page"
    check_renders "$found" "$found"
    echo "install-check: man -w tavrik-mic: $found"
  else
    # dpkg drops the page here by the machine's own choice; the page the
    # package ships must still be there and render.
    [[ ! -e $page ]] || fail "$page is there although dpkg's $rule should drop it"
    dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ".$page" >"$work/page.1.gz"
    check_renders "$work/page.1.gz" "the packaged page"
    echo "install-check: this machine's dpkg drops man pages ($rule); the packaged page renders"
  fi
}

# Every file the package had is gone, and so is every folder of its own.
check_nothing_left() {
  local list=$1 path
  dpkg -L tavrik-mic >/dev/null 2>&1 && fail "dpkg still lists tavrik-mic after the purge"
  while read -r path; do
    if [[ -e $path && (! -d $path || $path == *tavrik-mic*) ]]; then fail "left behind: $path"; fi
  done <"$list"
  for path in /usr/bin/tavrik-mic "$page" /usr/share/doc/tavrik-mic; do
    [[ ! -e $path ]] || fail "left behind: $path"
  done
  echo "install-check: purged; nothing of tavrik-mic is left"
}

debs=("$root"/dist/tavrik-mic_*.deb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "expected one dist/tavrik-mic_*.deb, found: ${debs[*]}"
"${apt[@]}" install -y "${debs[0]}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg -L tavrik-mic >"$work/files"

bash "$root/packaging/smoke-test.sh" /usr/bin/tavrik-mic
check_man_page "${debs[0]}"

"${apt[@]}" remove --purge -y tavrik-mic
check_nothing_left "$work/files"
