#!/usr/bin/env bash
# Builds the npm packages from the release in dist/ (release.sh; the
# Windows zip too when it is there):
#
#   bash packaging/npm.sh
#
# writes to dist/npm/ with `npm pack`, in lockstep at the project's version:
#   tavrik-mic-VERSION.tgz                 the client (clients/node), whose
#                                          optionalDependencies are the
#                                          platform packages below
#   tavrik-mic-linux-x64-VERSION.tgz       @tavrik-mic/linux-x64   bin/tavrik-mic
#   tavrik-mic-linux-arm64-VERSION.tgz     @tavrik-mic/linux-arm64 bin/tavrik-mic
#   tavrik-mic-linux-arm-VERSION.tgz       @tavrik-mic/linux-arm   bin/tavrik-mic (armhf)
#   tavrik-mic-win32-x64-VERSION.tgz       @tavrik-mic/win32-x64   bin/tavrik-mic.exe
#   tavrik-mic-darwin-x64-VERSION.tgz      @tavrik-mic/darwin-x64  bin/tavrik-mic (x86_64)
#   tavrik-mic-darwin-arm64-VERSION.tgz    @tavrik-mic/darwin-arm64 bin/tavrik-mic (arm64)
# and dist/npm/SHA256SUMS. Each platform package carries `os` and `cpu`
# (and `libc` on Linux), so npm installs only the one that fits; nothing
# is downloaded at install time. The binaries are the release's own bytes,
# checked against dist/SHA256SUMS; npm pack gives every entry a fixed time,
# so the packages depend only on their inputs. The two macOS packages each
# hold their own architecture's slice of the release's universal binary,
# taken out unchanged with llvm-lipo (its code signature stays valid): npm
# installs the one whose `cpu` is Node's, so a universal binary would only
# double the download. A Node running under Rosetta says x64 and gets the
# x86_64 slice, which runs there too.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dist=$root/dist
client=$root/clients/node

fail() {
  echo "npm: $*" >&2
  exit 1
}

command -v npm >/dev/null || fail "needs npm (Debian: apt-get install npm)"
version=$(sed -n 's/^project(tavrik-mic VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ -n $version ]] || fail "no project() VERSION in CMakeLists.txt"

# Release file suffix → package name, npm's os and cpu, the binary's name,
# the slice of a universal binary to keep (- for a binary of one architecture).
platforms=(
  "linux-x86_64.tar.gz linux-x64 linux x64 tavrik-mic -"
  "linux-aarch64.tar.gz linux-arm64 linux arm64 tavrik-mic -"
  "linux-armhf.tar.gz linux-arm linux arm tavrik-mic -"
  "windows-x86_64.zip win32-x64 win32 x64 tavrik-mic.exe -"
  "macos-universal.tar.gz darwin-x64 darwin x64 tavrik-mic x86_64"
  "macos-universal.tar.gz darwin-arm64 darwin arm64 tavrik-mic arm64"
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$dist/npm"
mkdir -p "$dist/npm"

# The release file's checksum must be the one release.sh wrote.
verify() {
  local file=$1 line
  line=$(grep -F "  $file" "$dist/SHA256SUMS" 2>/dev/null | grep -x "[0-9a-f]\{64\}  $file") ||
    fail "$file is not in dist/SHA256SUMS"
  (cd "$dist" && sha256sum --quiet -c <<<"$line") || fail "$file does not match dist/SHA256SUMS"
}

# Unpacks BINARY out of the release file into FOLDER/bin, keeping only the
# slice SLICE of a universal binary (none for -).
extract() {
  local file=$1 binary=$2 folder=$3 slice=$4
  mkdir -p "$work/unpacked" "$folder/bin"
  case $file in
    *.tar.gz) tar -C "$work/unpacked" -xzf "$dist/$file" ;;
    *.zip)
      command -v unzip >/dev/null || fail "needs unzip for $file (Debian: apt-get install unzip)"
      unzip -q -o "$dist/$file" -d "$work/unpacked"
      ;;
  esac
  local found
  found=$(find "$work/unpacked" -type f -name "$binary")
  [[ -n $found && $(wc -l <<<"$found") == 1 ]] || fail "no single $binary in $file"
  if [[ $slice != - ]]; then
    command -v llvm-lipo-14 >/dev/null || fail "needs llvm-lipo-14 for $file (Debian: apt-get install llvm-14)"
    llvm-lipo-14 -thin "$slice" "$found" -output "$work/slice" || fail "no $slice slice in $file"
    found=$work/slice
  fi
  install -m 755 "$found" "$folder/bin/$binary"
  rm -f "$work/slice"
  rm -rf "$work/unpacked"
}

# package.json of a platform package.
platform_manifest() {
  local name=$1 os=$2 cpu=$3
  NAME=$name OS=$os CPU=$cpu VERSION=$version node -e '
    const { NAME, OS, CPU, VERSION } = process.env;
    const manifest = {
      name: `@tavrik-mic/${NAME}`,
      version: VERSION,
      description: `The tavrik-mic binary for ${NAME}, installed by the tavrik-mic package`,
      license: "MIT",
      os: [OS],
      cpu: [CPU],
      ...(OS === "linux" ? { libc: ["glibc"] } : {}),
      files: ["bin/"],
    };
    process.stdout.write(JSON.stringify(manifest, null, 2) + "\n");'
}

packed=()
for entry in "${platforms[@]}"; do
  read -r suffix name os cpu binary slice <<<"$entry"
  file=tavrik-mic-$version-$suffix
  if [[ ! -f $dist/$file ]]; then
    # A tree without the Windows or macOS platform layer has no such release.
    [[ $os != linux ]] || fail "no dist/$file: run packaging/release.sh first"
    echo "npm: no dist/$file: no @tavrik-mic/$name"
    continue
  fi
  verify "$file"
  folder=$work/$name
  extract "$file" "$binary" "$folder" "$slice"
  platform_manifest "$name" "$os" "$cpu" >"$folder/package.json"
  cp "$root/LICENSE" "$folder/LICENSE"
  printf '# @tavrik-mic/%s\n\nThe tavrik-mic %s binary (`bin/%s`) for %s on %s. Install the\n`tavrik-mic` package instead: it depends on this one and finds the binary.\n' \
    "$name" "$version" "$binary" "$cpu" "$os" >"$folder/README.md"
  packed+=("$name")
done

# The client, its optionalDependencies the platform packages just made.
main=$work/main
mkdir -p "$main"
cp "$client/index.js" "$client/index.d.ts" "$client/README.md" "$root/LICENSE" "$main/"
VERSION=$version PACKED="${packed[*]}" node -e '
  const fs = require("node:fs");
  const manifest = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
  manifest.version = process.env.VERSION;
  delete manifest.scripts;
  delete manifest.devDependencies;
  manifest.files = ["index.js", "index.d.ts"];
  manifest.optionalDependencies = Object.fromEntries(
    process.env.PACKED.split(" ").map((name) => [`@tavrik-mic/${name}`, process.env.VERSION]));
  process.stdout.write(JSON.stringify(manifest, null, 2) + "\n");' "$client/package.json" >"$main/package.json"

for folder in "$main" "${packed[@]/#/$work/}"; do
  (cd "$folder" && npm pack --silent --pack-destination "$dist/npm" >/dev/null) || fail "npm pack failed in $folder"
done
(cd "$dist/npm" && sha256sum ./*.tgz | sed 's#  \./#  #' >SHA256SUMS)
cat "$dist/npm/SHA256SUMS"
