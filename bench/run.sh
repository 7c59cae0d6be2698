#!/usr/bin/env bash
# The recorder benchmark: installs what it needs (Debian 12 packages), builds
# the tool (Release) in build-bench/, starts a private test microphone and
# runs tavrik-mic and the other recorders against it, then tavrik-mic and
# arecord on ALSA's default device with no sound server for the tool, then
# the tool, pw-record and the PulseAudio peers against a private PipeWire
# daemon's device-timed microphone (testmic.sh --server pipewire), then the
# tool and its PulseAudio peers against the latent microphone (testmic.sh
# --source latent). Prints the tables and writes bench/results/latest.{json,md},
# pipewire.{json,md}, latent.{json,md} and chart.png, and the tables into
# bench/README.md between the bench, alsa-bench, bench-pipewire and bench-latent
# markers.
#
#   bash bench/run.sh [--quick] [--no-install] [--only NAME,NAME]
#
# About 25 minutes; --quick about 4. Needs root for apt-get (or --no-install).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/prepare.sh"
build="$root/build-bench"
prepare "$build" Release alsa-utils libasound2-plugins sox libsox-fmt-pulse ffmpeg stress-ng \
  python3-matplotlib pipewire pipewire-bin pipewire-pulse wireplumber libspa-0.2-modules

mic=$(mktemp -d /tmp/tavrik-bench-mic.XXXXXX)
pw=$(mktemp -d /tmp/tavrik-bench-pw.XXXXXX)
latent=$(mktemp -d /tmp/tavrik-bench-latent.XXXXXX)
testmic="$root/tests/support/testmic.sh"
trap 'bash "$testmic" stop "$mic"; bash "$testmic" stop "$latent"; bash "$testmic" stop "$pw"
  rm -rf "$mic" "$pw" "$latent"' EXIT
bash "$testmic" start "$mic" --cli
# The same microphone as ALSA's default device, for the ALSA-only table.
bash "$testmic" alsa-config "$mic"
# A second, different microphone: a private PipeWire daemon (a sound card as
# PipeWire drives one), recorded natively and through pipewire-pulse.
bash "$testmic" start "$pw" --server pipewire --cli

# Debian's interpreter on purpose: a fresh machine has no other.
/usr/bin/python3 "$root/bench/bench.py" --binary "$build/tavrik-mic" --mic "$mic" --alsa \
  --results "$root/bench/results" --readme "$root/bench/README.md" ${args[@]+"${args[@]}"}

# The PipeWire microphone, in tables of its own.
/usr/bin/python3 "$root/bench/bench.py" --binary "$build/tavrik-mic" --mic "$pw" \
  --mic-kind pipewire --markers 2 --results "$root/bench/results" --readme "$root/bench/README.md" \
  ${args[@]+"${args[@]}"}

# The latent microphone (a sound card's kind of source), in tables of its own.
bash "$testmic" start "$latent" --source latent --cli
/usr/bin/python3 "$root/bench/bench.py" --binary "$build/tavrik-mic" --mic "$latent" \
  --mic-kind latent --markers 3 --results "$root/bench/results" --readme "$root/bench/README.md" \
  ${args[@]+"${args[@]}"}
