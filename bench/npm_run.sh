#!/usr/bin/env bash
# tavrik-mic's Node client against the npm recorders an extension author
# would pick instead (bench/npm_bench.py): installs the Debian packages
# (sox, alsa-utils, the pulse ALSA plugin; --no-install skips that) and the
# npm packages at the versions and integrity pinned in bench/npm/package-lock.json
# (npm ci, from the registry npm is configured with), builds the tool
# (Release, build-bench/) and runs the presses. Writes results/npm.{json,md}
# and the table between the bench-npm markers of bench/README.md; with
# --mic late (a fresh daemon per press, first audio over a second late)
# results/npm-late.{json,md} and the bench-npm-late markers.
#
#   bash bench/npm_run.sh [--no-install] [--rounds N] [--hold SECONDS] [--only KEY,KEY] [--mic late]
#
# About 2 minutes at the default 9 rounds (4 with --mic late).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/prepare.sh"
build="$root/build-bench"
node_packages=()
command -v npm >/dev/null || node_packages=(nodejs npm)  # Node 18 or later from any source will do
prepare "$build" Release alsa-utils libasound2-plugins sox libsox-fmt-pulse libsox-fmt-alsa \
  ${node_packages[@]+"${node_packages[@]}"}
(cd "$root/bench/npm" && npm ci --no-audit --no-fund --loglevel=error)

# Debian's interpreter on purpose: a fresh machine has no other.
/usr/bin/python3 "$root/bench/npm_bench.py" --binary "$build/tavrik-mic" ${args[@]+"${args[@]}"}
