# shellcheck shell=bash
# Sourced by build-deb.sh and release.sh; needs $root, the checkout.
# shellcheck disable=SC2154 # root is the sourcing script's

# What git would commit (tracked and new files, not the ignored build
# folders); a tree without git is copied whole but for those folders.
copy_source() {
  local target=$1
  mkdir -p "$target"
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$root" ls-files -z --cached --others --exclude-standard |
      (cd "$root" && while IFS= read -r -d '' file; do
        [[ -e $file ]] && printf '%s\0' "$file"
      done) | tar -C "$root" --null -T - -cf - | tar -C "$target" -xf -
  else
    tar -C "$root" --exclude='./build*' --exclude=./dist --exclude=./demo-out -cf - . |
      tar -C "$target" -xf -
  fi
}
