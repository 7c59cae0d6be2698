#!/usr/bin/env bash
# The fault suite: installs what it needs (Debian 12 packages), builds the
# tool in build-faults/, and runs every fault scenario against the real
# binary and a private PulseAudio daemon. Prints one table and writes it to
# bench/results/faults.md.
#
#   bash bench/faults/run.sh [--long] [--only NAME[,NAME...]] [--no-install]
#
# --long adds the 1-hour recording (not for CI). --only picks scenario groups:
# sigkill stderr fds source server deleted diskfull paths burst startup hog two alsa
# pipewire back-to-back kinds (the core scenarios on the latent microphone;
# --mic-kind none skips them).
# Needs root: it mounts small tmpfs file systems and runs the tool as
# `nobody` for the permission cases. Exits 1 when a scenario fails.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../prepare.sh"
build="$root/build-faults"
prepare "$build" RelWithDebInfo util-linux libasound2-plugins pipewire pipewire-bin pipewire-pulse \
  wireplumber libspa-0.2-modules

# Debian's interpreter on purpose: CI machines have no other.
exec /usr/bin/python3 "$root/bench/faults/faults.py" --binary "$build/tavrik-mic" \
  --testmic "$root/tests/support/testmic.sh" --results "$root/bench/results/faults.md" \
  --readme "$root/doc/faults.md" \
  ${args[@]+"${args[@]}"}
