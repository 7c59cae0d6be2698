#!/usr/bin/env bash
# The fault suite: installs what it needs (Debian 12 packages), builds the
# tool in build-faults/, and runs every fault scenario against the real
# binary and a private PulseAudio daemon. Prints one table and writes it to
# bench/results/faults.md.
#
#   bash bench/faults/run.sh [--long] [--only NAME[,NAME...]] [--no-install]
#
# --long adds the 1-hour recording (not for CI). --only picks scenario groups:
# sigkill stderr fds server deleted diskfull paths burst startup hog two.
# Needs root: it mounts small tmpfs file systems and runs the tool as
# `nobody` for the permission cases. Exits 1 when a scenario fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
install=1
args=()
for arg in "$@"; do
  if [[ $arg == --no-install ]]; then install=0; else args+=("$arg"); fi
done

if ((install)); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends \
    cmake g++ make pkg-config libpulse-dev libsndfile1-dev \
    pulseaudio pulseaudio-utils python3 python3-numpy util-linux procps >/dev/null
fi

build="$root/build-faults"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIK_TESTS=OFF >/dev/null
cmake --build "$build" --target tavrik-mic -j 2 >/dev/null

# Debian's interpreter on purpose: CI machines have no other.
exec /usr/bin/python3 "$root/bench/faults/faults.py" --binary "$build/tavrik-mic" \
  --testmic "$root/tests/support/testmic.sh" --results "$root/bench/results/faults.md" \
  --readme "$root/README.md" \
  ${args[@]+"${args[@]}"}
