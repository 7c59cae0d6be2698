#!/usr/bin/env bash
# One recording with an installed tavrik-mic against the tests' private
# microphone (tests/support/testmic.sh: a PulseAudio daemon of its own in a
# temporary folder, playing a tone): held about a second, stopped with
# SIGTERM. Checks the exact eight lines, status 0, nothing on standard
# output, and a valid 16 kHz mono 16-bit PCM WAV holding the hold.
#
#   bash packaging/smoke-test.sh [TOOL]     # TOOL defaults to /usr/bin/tavrik-mic
#   bash packaging/smoke-test.sh TOOL -- RUNNER...
#
# With a RUNNER the tool runs as `RUNNER... TOOL OUT.wav` (e.g. `chroot
# DIR` or `qemu-aarch64 -L DIR`); the runner must exec the tool or pass
# signals on. The microphone and the output then live in
# TAVRIK_SMOKE_DIR (an empty folder the runner sees at the same path;
# default a temporary folder).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-/usr/bin/tavrik-mic}
runner=()
if [[ ${2:-} == -- ]]; then runner=("${@:3}"); fi
if [[ -n ${TAVRIK_SMOKE_DIR:-} ]]; then
  work=$TAVRIK_SMOKE_DIR
  cleanup() { bash "$testmic" stop "$work/mic" || true; }
else
  work=$(mktemp -d)
  cleanup() { bash "$testmic" stop "$work/mic" || true; rm -rf "$work"; }
fi
testmic="$root/tests/support/testmic.sh"
trap cleanup EXIT

fail() {
  echo "smoke-test: $*" >&2
  exit 1
}

# Little-endian unsigned integer of WIDTH bytes at OFFSET in FILE.
uint_at() {
  local file=$1 offset=$2 width=$3
  od -An -tu"$width" -j"$offset" -N"$width" --endian=little "$file" | tr -d ' '
}

text_at() {
  dd if="$1" bs=1 skip="$2" count=4 status=none
}

# Walks the RIFF chunks: the fmt chunk must say PCM, 1 channel, 16000 Hz,
# 16 bits; the data chunk must run to the end of the file, and the sizes in
# the header must agree with the file's.
check_wav() {
  local file=$1 size offset=12 data=-1
  size=$(stat -c %s "$file")
  [[ $(text_at "$file" 0) == RIFF && $(text_at "$file" 8) == WAVE ]] || fail "$file is not a RIFF WAVE file"
  (($(uint_at "$file" 4 4) == size - 8)) || fail "the RIFF size disagrees with the file size $size"
  while ((offset + 8 <= size)); do
    local id length
    id=$(text_at "$file" "$offset")
    length=$(uint_at "$file" $((offset + 4)) 4)
    if [[ $id == "fmt " ]]; then
      local format
      format="$(uint_at "$file" $((offset + 8)) 2)/$(uint_at "$file" $((offset + 10)) 2)"
      format+="/$(uint_at "$file" $((offset + 12)) 4)/$(uint_at "$file" $((offset + 22)) 2)"
      [[ $format == 1/1/16000/16 ]] || fail "format (tag/channels/rate/bits) is $format, not 1/1/16000/16"
    elif [[ $id == data ]]; then
      ((offset + 8 + length == size)) || fail "the data chunk does not end at the end of the file"
      data=$length
    fi
    offset=$((offset + 8 + length + length % 2))
  done
  # About a second was held; 0.9 s of 16-bit mono at 16 kHz is 28800 bytes.
  ((data >= 28800)) || fail "the data chunk holds $data bytes, less than 0.9 s"
  check_tone "$file" $((size - data))
}

# The microphone's 440 Hz tone is what was recorded: its frequency from the
# rising zero crossings, after the first 10 ms (a resampled stream starts
# with a few distorted samples), and a level well above silence.
check_tone() {
  local file=$1 start=$(($2 + 320)) measured
  measured=$(od -An -v -td2 -w2 -j"$start" --endian=little "$file" | awk '
    { if (NR > 1 && previous < 0 && $1 >= 0) rising++; previous = $1
      if ($1 > peak) peak = $1 }
    END { printf "%d %d\n", rising * 16000 / NR, peak }')
  read -r hz peak <<<"$measured"
  ((hz >= 420 && hz <= 460)) || fail "the recording's tone is $hz Hz, not 440"
  ((peak >= 1000)) || fail "the recording's peak is $peak: silence, not the tone"
}

[[ -x $tool ]] || fail "no executable at $tool"
mkdir "$work/mic"
bash "$testmic" start "$work/mic"

output="$work/out.wav"
PULSE_SERVER="unix:$work/mic/native" "${runner[@]}" "$tool" "$output" </dev/null >"$work/stdout" 2>"$work/stderr" &
pid=$!
for _ in $(seq 100); do
  grep -q "recording started" "$work/stderr" && break
  sleep 0.05
done
grep -q "recording started" "$work/stderr" || fail "no 'recording started' within 5 s: $(cat "$work/stderr")"
sleep 1
kill -TERM "$pid"
status=0
wait "$pid" || status=$?

[[ -f $output ]] || fail "no file at $output"
size=$(stat -c %s "$output")
expected="tavrik-mic: starting (output=$output)
tavrik-mic: TCC mic auth=3 (authorized)
tavrik-mic: constructing AVAudioRecorder…
tavrik-mic: AVAudioRecorder constructed; calling record()…
tavrik-mic: recording started
tavrik-mic: stopping (reason=SIGTERM)
tavrik-mic: post-stop file size=$size bytes
tavrik-mic: clean stop, $size bytes captured"
[[ $(cat "$work/stderr") == "$expected" ]] ||
  fail "unexpected standard error:"$'\n'"$(cat "$work/stderr")"$'\n'"expected:"$'\n'"$expected"
# $(...) drops trailing line feeds: every line, the last one too, ends in one.
[[ $(tail -c1 "$work/stderr" | od -An -tx1 | tr -d ' ') == 0a ]] || fail "the last line has no line feed"
((status == 0)) || fail "exit status $status, not 0"
[[ ! -s $work/stdout ]] || fail "something was written to standard output"
check_wav "$output"
echo "smoke-test: ${runner[*]}${runner:+ }$tool recorded $size bytes, status 0, eight exact lines, valid 16 kHz mono 16-bit WAV with the tone ($hz Hz)"
