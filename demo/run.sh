#!/usr/bin/env bash
# tavrik-mic demo: install what is missing, build the tool, record, show the result.
#
#   bash demo/run.sh [--virtual]     (as root, as a user with sudo, or under sudo)
#
# With a sound server (a desktop session), it records your default microphone
# into demo-out/recording.wav until you press Ctrl+C. Without one (a headless
# machine, CI, a container), or with --virtual, it starts a private PulseAudio
# daemon in a temporary directory whose virtual microphone speaks a sentence
# made with espeak-ng, records it, and stops the daemon again.
# Either way it then shows the tool's stderr, its exit status, what is in the
# file, and writes demo-out/spectrogram.png.
#
# Root is needed only to apt-get missing packages (through sudo when run as a
# user). Under sudo, everything else (build, recording, output files) runs as
# the user who called sudo.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-demo"
out_dir="$root/demo-out"
wav="$out_dir/recording.wav"
png="$out_dir/spectrogram.png"
sentence="Push to talk: every word from the first to the last."

force_virtual=0
for arg in "$@"; do
  case $arg in
    --virtual) force_virtual=1 ;;
    -h | --help) sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown option $arg (try --help)" >&2; exit 2 ;;
  esac
done

say() { printf '\n== %s\n' "$*"; }

# ---- who runs what -------------------------------------------------------
# Under sudo, drop back to the calling user for everything but apt-get, so the
# build and output files belong to them and their own sound server is found.
run_uid="" run_gid="" run_home="" run_name=""
if ((EUID == 0)) && [[ -n ${SUDO_USER:-} && ${SUDO_UID:-0} != 0 ]]; then
  run_name=$SUDO_USER run_uid=$SUDO_UID run_gid=${SUDO_GID:-$SUDO_UID}
  run_home=$(getent passwd "$run_name" | cut -d: -f6)
  for path in "$root" "$build" "$out_dir"; do
    if [[ -e $path ]] && ! setpriv --reuid="$run_uid" --regid="$run_gid" --init-groups test -w "$path"; then
      run_uid=""  # e.g. left root-owned by an earlier run: stay root
      break
    fi
  done
fi
as_user() { (exec_as_user "$@"); }
# The same, replacing the current (sub)shell: `exec_as_user CMD &` makes $!
# the command's own pid, so signals sent to $! reach it.
exec_as_user() {
  if [[ -n $run_uid ]]; then
    local runtime="/run/user/$run_uid"
    [[ -d $runtime ]] || runtime=""
    exec setpriv --reuid="$run_uid" --regid="$run_gid" --init-groups \
      env HOME="$run_home" USER="$run_name" LOGNAME="$run_name" \
      ${runtime:+XDG_RUNTIME_DIR="$runtime"} "$@"
  fi
  exec "$@"
}

# ---- 1. packages -----------------------------------------------------------
have() { command -v "$1" >/dev/null 2>&1; }
updated=0
install_missing() {
  (($#)) || return 0
  local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
  ((EUID == 0)) || apt=(sudo "${apt[@]}")
  say "installing: $*"
  if ((!updated)); then "${apt[@]}" update -qq; updated=1; fi
  "${apt[@]}" install -y -qq --no-install-recommends "$@"
}

need=()
{ have g++ && have make; } || need+=(build-essential)
have cmake || need+=(cmake)
have pkg-config || need+=(pkg-config)
{ have pkg-config && pkg-config --exists libpulse; } || need+=(libpulse-dev)
{ have pkg-config && pkg-config --exists sndfile; } || need+=(libsndfile1-dev)
{ have pkg-config && pkg-config --exists alsa; } || need+=(libasound2-dev)
{ have pactl && have paplay && have parec && have pacat; } || need+=(pulseaudio-utils)
{ have sox && have soxi; } || need+=(sox)
install_missing "${need[@]}"

# ---- 2. build ----------------------------------------------------------------
say "building tavrik-mic (Release) in ${build#"$root"/}/"
as_user mkdir -p "$build" "$out_dir"
if ! { as_user cmake -S "$root" -B "$build" -DTAVRIK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release &&
  as_user cmake --build "$build" -j"$(nproc)"; } >"$build/demo-build.log" 2>&1; then
  cat "$build/demo-build.log" >&2
  echo "demo: the build failed (log above, also in $build/demo-build.log)" >&2
  exit 1
fi
tool="$build/tavrik-mic"
echo "built $tool"

# ---- 3./4. record --------------------------------------------------------------
# Is the caller's own sound server reachable? (No autospawn: only ask.)
tmp=$(as_user mktemp -d "${TMPDIR:-/tmp}/tavrik-demo.XXXXXX")
printf 'autospawn = no\n' >"$tmp/client.conf"
chmod 644 "$tmp/client.conf"
case_name=""
if ((!force_virtual)) && as_user env PULSE_CLIENTCONFIG="$tmp/client.conf" timeout 5 pactl info >/dev/null 2>&1; then
  case_name="real microphone (your sound server's default source)"
else
  case_name="private virtual microphone (espeak-ng sentence played into a private PulseAudio daemon)"
  missing=()
  have pulseaudio || missing+=(pulseaudio)
  have espeak-ng || missing+=(espeak-ng)
  install_missing "${missing[@]}"
fi

tool_pid=""
daemon_started=0
# shellcheck disable=SC2317  # called from the EXIT trap
cleanup() {
  if [[ -n $tool_pid ]] && kill -0 "$tool_pid" 2>/dev/null; then kill -TERM "$tool_pid" 2>/dev/null || true; fi
  if ((daemon_started)); then as_user bash "$root/tests/support/testmic.sh" stop "$tmp" || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log="$tmp/tool-stderr.log"
as_user rm -f "$wav" "$png"
: >"$log"
chmod 666 "$log"

wait_for_start() {  # polls the tool's stderr for "recording started"
  for _ in $(seq 400); do
    grep -q 'recording started' "$log" && return 0
    kill -0 "$tool_pid" 2>/dev/null || return 1
    sleep 0.025
  done
  return 1
}

say "case: $case_name"
if [[ $case_name == real* ]]; then
  # Ctrl+C reaches the whole process group: the tool stops itself on SIGINT,
  # tail ignores it and ends when the tool has ended, and this script carries on.
  trap ':' INT
  exec_as_user "$tool" "$wav" 2>"$log" &
  tool_pid=$!
  if [[ -t 0 ]]; then
    echo "Speak now. Press Ctrl+C to stop recording."
  else
    echo "(no terminal for Ctrl+C: recording 5 seconds)"
    (wait_for_start && sleep 5 && kill -TERM "$tool_pid") 2>/dev/null &
  fi
  (trap '' INT; exec tail -n +1 -s 0.1 -f --pid="$tool_pid" "$log")
  set +e; wait "$tool_pid"; status=$?; set -e
  trap 'exit 130' INT
else
  speech="$tmp/sentence.wav"
  as_user espeak-ng -w "$speech" "$sentence"
  chmod 755 "$tmp"  # testmic.sh does this too; the daemon dir must be reachable
  daemon_started=1
  as_user bash "$root/tests/support/testmic.sh" start "$tmp" --source sink
  server="unix:$tmp/native"
  echo "private daemon: PULSE_SERVER=$server"
  exec_as_user env PULSE_SERVER="$server" "$tool" "$wav" 2>"$log" &
  tool_pid=$!
  if wait_for_start; then
    echo "recording started; the virtual microphone says: \"$sentence\""
    as_user env PULSE_SERVER="$server" paplay -d null "$speech"
    # Half a second of silence after the last word, as when a person lets go
    # of the key, then the stop the editor extension would send.
    sleep 0.5
    kill -TERM "$tool_pid" 2>/dev/null || true
  else
    echo "demo: the tool never said \"recording started\"" >&2
  fi
  set +e; wait "$tool_pid"; status=$?; set -e
  as_user bash "$root/tests/support/testmic.sh" stop "$tmp"
  daemon_started=0
fi
tool_pid=""

# ---- 5. summary ------------------------------------------------------------------
meaning() {
  case $1 in
    0) echo "clean stop" ;;
    2) echo "usage error" ;;
    3) echo "recording failed (e.g. no sound server)" ;;
    4) echo "could not construct the recorder" ;;
    5) echo "no audio captured" ;;
    6) echo "header only, no samples" ;;
    7) echo "microphone access refused" ;;
    8) echo "stopped before the recorder existed" ;;
    *) echo "unexpected" ;;
  esac
}

say "which case ran"
echo "$case_name"
say "tavrik-mic stderr"
cat "$log"
say "exit status"
echo "$status ($(meaning "$status"))"
say "the file: ${wav#"$root"/}"
if [[ -s $wav ]] && (($(stat -c %s "$wav") > 44)); then
  as_user soxi "$wav" | sed '/^$/d'
  stats=$(as_user sox "$wav" -n stats 2>&1)
  peak=$(awk '/^Pk lev dB/ {print $4}' <<<"$stats")
  rms=$(awk '/^RMS lev dB/ {print $4}' <<<"$stats")
  echo "Peak level     : $peak dBFS"
  echo "RMS level      : $rms dBFS"
  as_user sox "$wav" -n spectrogram -x 1000 -y 257 -t "tavrik-mic: $(basename "$wav")" -c "$case_name" -o "$png"
  say "spectrogram"
  echo "$png"
else
  echo "no audio in the file ($(stat -c %s "$wav" 2>/dev/null || echo missing) bytes)"
fi
exit "$status"
