#!/usr/bin/env bash
# A private PulseAudio daemon with a virtual microphone, for tests, the
# benchmark and the demo. It lives in DIR (its socket is DIR/native) and
# never touches the user's own sound server.
#
#   testmic.sh start DIR [--tone HZ] [--source tone|pipe|sink|latent] [--auth anonymous|cookie] [--cli]
#   testmic.sh stop DIR
#   testmic.sh kill DIR        # the daemon dies at once (SIGKILL)
#   testmic.sh freeze DIR      # the daemon hangs (SIGSTOP): alive, never answers
#   testmic.sh thaw DIR        # a frozen daemon goes on (SIGCONT)
#
# Clients reach it with PULSE_SERVER=unix:DIR/native.
#
# The tone source: module-sine plays into a null sink whose monitor is the
# default source, so the tone is made inside the daemon and cannot underrun
# under load. A silent low-latency stream keeps the null sink rendering only
# a few ms ahead (alone it renders ~2 s ahead and recorders get nothing for
# over a second); start waits until the lead rendered before that has played
# out. The pipe source is a FIFO nobody writes to: a source without samples.
# The sink source is the same null-sink monitor without the tone: silence
# until a client plays into the sink, e.g. `paplay -d null speech.wav`.
# The latent source is a microphone like a sound card behind PulseAudio:
# PulseAudio's own ALSA source (module-alsa-source, no timer scheduling, 4
# periods of 25 ms) reads an ALSA PCM of type pulse (libasound2-plugins)
# that records the tone of a second private daemon in DIR/upstream. Its
# audio arrives in period-sized blocks and a record stream reports a
# positive latency, so a stop has audio in flight to wait for. The tone
# (and DIR/cli with --cli) belong to the upstream daemon; the daemon in DIR
# also has the null sink, whose monitor is a second source.
# --cli also opens the daemon's command line on DIR/cli: a harness that
# keeps it open can mute the tone within a millisecond, which a pactl
# process (fork, exec, connect) cannot.
set -euo pipefail

command=${1:?usage: testmic.sh start|stop|kill DIR [options]}
dir=${2:?usage: testmic.sh start|stop|kill DIR [options]}
shift 2
dir=$(cd "$dir" && pwd)
export PULSE_SERVER="unix:$dir/native"

# The daemon the clients talk to goes first: killing a latent microphone is
# its sound server dying, not its sound card.
stop_all() {
  local signal=$1
  for name in keeper daemon; do
    if [[ -f "$dir/$name.pid" ]]; then
      kill "-$signal" "$(cat "$dir/$name.pid")" 2>/dev/null || true
      kill -CONT "$(cat "$dir/$name.pid")" 2>/dev/null || true  # a frozen one too
      rm -f "$dir/$name.pid"
    fi
  done
  if [[ -d "$dir/upstream" ]]; then
    "$0" "$([[ $signal == KILL ]] && echo kill || echo stop)" "$dir/upstream"
  fi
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

# The ALSA PCM the latent source reads, and the shim that gives it the
# monotonic timestamps a sound card's PCM has (see alsa_monotonic.c).
prepare_latent() {
  local tone=$1 cli=$2
  mkdir -p "$dir/upstream" "$dir/home"
  "$0" start "$dir/upstream" --tone "$tone" $( ((cli)) && echo --cli)
  if ((cli)); then ln -sf upstream/cli "$dir/cli"; fi
  cc -shared -fPIC -O2 -o "$dir/alsa_monotonic.so" "$(dirname "$0")/alsa_monotonic.c" -ldl
  cat >"$dir/home/.asoundrc" <<EOF
pcm.microphone {
  type pulse
  server "unix:$dir/upstream/native"
  device "null.monitor"
}
EOF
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
  local preload=""
  if [[ $source == latent ]]; then
    prepare_latent "$tone" "$cli"
    preload="$dir/alsa_monotonic.so"
    modules+=(-L "module-alsa-source device=microphone source_name=microphone rate=48000 channels=1 tsched=0")
  elif ((cli)); then
    modules+=(-L "module-cli-protocol-unix socket=$dir/cli")
  fi
  if [[ $source == sink || $source == latent ]]; then
    :
  elif [[ $source == pipe ]]; then
    modules+=(-L "module-pipe-source source_name=silent file=$dir/fifo format=s16le rate=16000 channels=1")
  else
    modules+=(-L "module-sine sink=null frequency=$tone")
  fi

  mkdir -p "$dir/home" "$dir/runtime"
  chmod 755 "$dir"
  env -u PULSE_SERVER LD_PRELOAD=$preload HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/home" \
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
  if [[ $source == latent ]]; then
    pactl set-default-source microphone
    wait_until_warm
    return 0
  fi
  pactl set-default-source null.monitor
  setsid pacat --playback --latency-msec=20 -d null </dev/zero >/dev/null 2>&1 &
  echo $! >"$dir/keeper.pid"
  wait_until_warm
}

case $command in
  start) start "$@" ;;
  stop) stop_all TERM ;;
  kill) stop_all KILL ;;
  freeze | thaw)
    signal=$([[ $command == freeze ]] && echo STOP || echo CONT)
    kill "-$signal" "$(cat "$dir/daemon.pid")" ;;
  *) echo "testmic: unknown command $command" >&2; exit 2 ;;
esac
