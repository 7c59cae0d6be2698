#!/usr/bin/env bash
# The Windows build under Wine beside the Linux build, on the same private
# microphone in the same interleaved rounds (bench.py --windows): the
# deficit at 0.3/1/3 s holds, head and tail from marker runs, and Wine's
# own start-up apart (spawn to the tool's first line). Monitor microphone,
# then the latent one; tables in bench/results/windows-{monitor,latent}.{json,md}.
#
#   bash bench/windows.sh [--no-install] [--rounds N]
#
# The exe is build-windows/tavrik-mic.exe (tests/run.sh cross-builds it),
# made here first if it is missing. Wine runs in build-bench/wine-prefix,
# its server kept running for the whole bench, as an editor's machine keeps
# Windows' audio service running. About 10 minutes.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/prepare.sh"
build="$root/build-bench"
prepare "$build" Release g++-mingw-w64-x86-64-posix wine wine64 patch
exe="$root/build-windows/tavrik-mic.exe"
if [[ ! -f $exe ]]; then
  sndfile=$(bash "$root/packaging/windows-sndfile.sh" | tail -n1)
  cmake -S "$root" -B "$root/build-windows" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTAVRIK_SNDFILE_PREFIX="$sndfile" >/dev/null
  cmake --build "$root/build-windows" --target tavrik-mic -j 2 >/dev/null
fi

export WINEPREFIX="$build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
work=$(mktemp -d /tmp/tavrik-bench-windows.XXXXXX)
mkdir "$work/monitor" "$work/latent"
testmic="$root/tests/support/testmic.sh"
trap 'bash "$testmic" stop "$work/monitor"; bash "$testmic" stop "$work/latent"; "$wineserver" -k || true
  rm -rf "$work"' EXIT
# The prefix, its server and Wine's services, their output discarded.
[[ -f $WINEPREFIX/system.reg ]] || "$wine" wineboot -i </dev/null >/dev/null 2>&1
"$wineserver" -p </dev/null >/dev/null 2>&1 || true
"$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1

for kind in monitor latent; do
  options=(--cli)
  [[ $kind == monitor ]] || options+=(--source latent)
  bash "$testmic" start "$work/$kind" "${options[@]}"
  /usr/bin/python3 "$root/bench/bench.py" --binary "$build/tavrik-mic" --windows "$exe" \
    --wine-prefix "$WINEPREFIX" --mic "$work/$kind" --mic-kind "$kind" --markers 2 \
    --results "$root/bench/results" ${args[@]+"${args[@]}"}
  bash "$testmic" stop "$work/$kind"
done
