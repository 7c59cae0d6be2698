#!/usr/bin/env bash
# A private PulseAudio daemon with a virtual microphone, for tests, the
# benchmark and the demo. It lives in DIR (its socket is DIR/native) and
# never touches the user's own sound server.
#
#   testmic.sh start DIR [--tone HZ] [--source tone|pipe|sink] [--auth anonymous|cookie] [--cli]
#   testmic.sh stop DIR
#   testmic.sh kill DIR        # the daemon dies at once (SIGKILL)
#   testmic.sh freeze DIR      # the daemon hangs (SIGSTOP): alive, never answers
#   testmic.sh thaw DIR        # a frozen daemon goes on (SIGCONT)
#   testmic.sh alsa-config DIR [--device tone|refused|missing|locked|jack]
#   testmic.sh jack-start DIR  # a private JACK server instead (see below)
#
# Clients reach it with PULSE_SERVER=unix:DIR/native.
#
# alsa-config writes DIR/alsa-home/.asoundrc, an ALSA configuration whose
# `default` capture device is, by --device:
#   tone     the pulse ALSA plugin on this daemon (start it first): real
#            timing and the tone, through alsa-lib alone
#   refused  the pulse plugin on a socket nobody listens on (ECONNREFUSED)
#   missing  a sound card that does not exist (hw:7, ENOENT)
#   locked   a file device whose input only root may read (EACCES for others)
#   jack     alsa-lib's plug layer on the JACK ALSA plugin, reaching the
#            server of jack-start (clients need JACK_DEFAULT_SERVER=$(cat
#            DIR/jack.name)): a device that overruns when its reader stalls
#            (the pulse plugin's server buffers instead); it captures silence
# ALSA clients read it with HOME=DIR/alsa-home. The pulse plugin names its
# server itself, so a client's own server lookup (PULSE_SERVER) can find none.
#
# The tone source: module-sine plays into a null sink whose monitor is the
# default source, so the tone is made inside the daemon and cannot underrun
# under load. A silent low-latency stream keeps the null sink rendering only
# a few ms ahead (alone it renders ~2 s ahead and recorders get nothing for
# over a second); start waits until the lead rendered before that has played
# out. The pipe source is a FIFO nobody writes to: a source without samples.
# The sink source is the same null-sink monitor without the tone: silence
# until a client plays into the sink, e.g. `paplay -d null speech.wav`.
# --cli also opens the daemon's command line on DIR/cli: a harness that
# keeps it open can mute the tone within a millisecond, which a pactl
# process (fork, exec, connect) cannot.
set -euo pipefail

command=${1:?usage: testmic.sh start|stop|kill DIR [options]}
dir=${2:?usage: testmic.sh start|stop|kill DIR [options]}
shift 2
dir=$(cd "$dir" && pwd)
export PULSE_SERVER="unix:$dir/native"

stop_all() {
  local signal=$1
  for name in keeper daemon jackd; do
    if [[ -f "$dir/$name.pid" ]]; then
      kill "-$signal" "$(cat "$dir/$name.pid")" 2>/dev/null || true
      kill -CONT "$(cat "$dir/$name.pid")" 2>/dev/null || true  # a frozen one too
      rm -f "$dir/$name.pid"
    fi
  done
}

wait_for_server() {
  for _ in $(seq 200); do
    pactl info >/dev/null 2>&1 && return 0
    sleep 0.025
  done
  echo "testmic: the daemon did not come up; see $dir/daemon.log" >&2
  return 1
}

# Polls until a short recording gets data from its first moments on.
wait_until_warm() {
  for _ in $(seq 80); do
    local bytes
    bytes=$(timeout 0.25 parec --raw --rate=16000 --channels=1 --format=s16le 2>/dev/null | wc -c || true)
    ((bytes >= 4800)) && return 0
  done
  echo "testmic: the virtual microphone never delivered promptly" >&2
  return 1
}

start() {
  local tone=440 source=tone auth=anonymous cli=0
  while (($#)); do
    case $1 in
      --tone) tone=$2; shift 2 ;;
      --source) source=$2; shift 2 ;;
      --auth) auth=$2; shift 2 ;;
      --cli) cli=1; shift ;;
      *) echo "testmic: unknown option $1" >&2; return 2 ;;
    esac
  done
  local protocol="module-native-protocol-unix socket=$dir/native"
  if [[ $auth == cookie ]]; then
    protocol+=" auth-anonymous=0 auth-cookie-enabled=1 auth-cookie=$dir/cookie"
  else
    protocol+=" auth-anonymous=1"
  fi
  local modules=(-L "$protocol" -L "module-null-sink sink_name=null rate=48000")
  if ((cli)); then modules+=(-L "module-cli-protocol-unix socket=$dir/cli"); fi
  if [[ $source == sink ]]; then
    :
  elif [[ $source == pipe ]]; then
    modules+=(-L "module-pipe-source source_name=silent file=$dir/fifo format=s16le rate=16000 channels=1")
  else
    modules+=(-L "module-sine sink=null frequency=$tone")
  fi

  mkdir -p "$dir/home" "$dir/runtime"
  chmod 755 "$dir"
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/home" \
    setsid pulseaudio -n --daemonize=no --use-pid-file=no --system=no --exit-idle-time=-1 \
    --disallow-exit=no --high-priority=no --realtime=no --log-target="file:$dir/daemon.log" \
    "${modules[@]}" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/daemon.pid"
  wait_for_server
  chmod 666 "$dir/native"

  if [[ $source == pipe ]]; then
    pactl set-default-source silent
    return 0
  fi
  pactl set-default-source null.monitor
  setsid pacat --playback --latency-msec=20 -d null </dev/zero >/dev/null 2>&1 &
  echo $! >"$dir/keeper.pid"
  wait_until_warm
}

alsa_config() {
  local device=tone
  while (($#)); do
    case $1 in
      --device) device=$2; shift 2 ;;
      *) echo "testmic: unknown option $1" >&2; return 2 ;;
    esac
  done
  local home="$dir/alsa-home" pcm
  case $device in
    tone) pcm="type pulse
  server \"unix:$dir/native\"" ;;
    refused) pcm="type pulse
  server \"unix:$dir/nobody-listens\"" ;;
    missing) pcm="type hw
  card 7" ;;
    locked)
      : >"$dir/locked.raw"
      chmod 000 "$dir/locked.raw"
      pcm="type file
  slave.pcm null
  file \"/dev/null\"
  infile \"$dir/locked.raw\"
  format raw" ;;
    jack) pcm="type plug
  slave.pcm { type jack capture_ports { 0 system:capture_1 } }" ;;
    *) echo "testmic: unknown device $device" >&2; return 2 ;;
  esac
  mkdir -p "$home"
  chmod 755 "$dir" "$home"
  printf 'pcm.!default {\n  %s\n}\n' "$pcm" >"$home/.asoundrc"
}

# A JACK server on its dummy driver: real timing, one silent capture port,
# 16 kHz with 10 ms periods. Named after DIR, so it is ours alone.
jack_start() {
  local name
  name="tavrik-$(basename "$dir")"
  echo "$name" >"$dir/jack.name"
  setsid jackd -n "$name" --no-realtime -d dummy -r 16000 -p 160 -C 1 -P 0 \
    </dev/null >"$dir/jackd.log" 2>&1 &
  echo $! >"$dir/jackd.pid"
  jack_wait -s "$name" -w -t 10 >/dev/null 2>&1 ||
    { echo "testmic: jackd did not come up; see $dir/jackd.log" >&2; return 1; }
}

case $command in
  start) start "$@" ;;
  jack-start) jack_start ;;
  alsa-config) alsa_config "$@" ;;
  stop) stop_all TERM ;;
  kill) stop_all KILL ;;
  freeze | thaw)
    signal=$([[ $command == freeze ]] && echo STOP || echo CONT)
    kill "-$signal" "$(cat "$dir/daemon.pid")" ;;
  *) echo "testmic: unknown command $command" >&2; exit 2 ;;
esac
