#!/usr/bin/env bash
# The release tarball's binary beside the CMake build (Release, in
# build-bench/): does loading the sound libraries at run time, the old C
# library and the other compiler cost the user anything? Both record the
# monitor microphone and then the latent one in the same interleaved
# rounds (bench.py --release); the tables go to
# bench/results/release-{monitor,latent}.{json,md} and into bench/README.md
# between the bench-release markers.
#
#   bash bench/release.sh [--no-install] [--rounds N] [--variant LABEL=BINARY]
#
# Uses dist/'s x86_64 tarball, made by packaging/release.sh first if it is
# missing. A few minutes.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/prepare.sh"
build="$root/build-bench"
prepare "$build" Release
version=$(sed -n 's/^project(tavrik-mic VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
tarball="$root/dist/tavrik-mic-$version-linux-x86_64.tar.gz"
[[ -f $tarball ]] || bash "$root/packaging/release.sh"

work=$(mktemp -d /tmp/tavrik-bench-release.XXXXXX)
mkdir "$work/monitor" "$work/latent"
testmic="$root/tests/support/testmic.sh"
trap 'bash "$testmic" stop "$work/monitor"; bash "$testmic" stop "$work/latent"; rm -rf "$work"' EXIT
tar -C "$work" -xzf "$tarball"
release="$work/tavrik-mic-$version-linux-x86_64/tavrik-mic"

bash "$testmic" start "$work/monitor" --cli
/usr/bin/python3 "$root/bench/bench.py" --binary "$build/tavrik-mic" --release "$release" \
  --mic "$work/monitor" --results "$root/bench/results" --readme "$root/bench/README.md" \
  ${args[@]+"${args[@]}"}
bash "$testmic" stop "$work/monitor"

bash "$testmic" start "$work/latent" --source latent --cli
/usr/bin/python3 "$root/bench/bench.py" --binary "$build/tavrik-mic" --release "$release" \
  --mic "$work/latent" --mic-kind latent --results "$root/bench/results" --readme "$root/bench/README.md" \
  ${args[@]+"${args[@]}"}
