#!/usr/bin/env bash
# A private PulseAudio daemon with a virtual microphone, for tests, the
# benchmark and the demo. It lives in DIR (its socket is DIR/native) and
# never touches the user's own sound server.
#
#   testmic.sh start DIR [--tone HZ] [--source tone|pipe|sink|latent] [--auth anonymous|cookie] [--cli]
#   testmic.sh start DIR --server pipewire [--tone HZ] [--source device|feed] [--cli] [--no-rt]
#   testmic.sh stop DIR
#   testmic.sh kill DIR        # the daemon dies at once (SIGKILL)
#   testmic.sh freeze DIR      # the daemon hangs (SIGSTOP): alive, never answers
#   testmic.sh thaw DIR        # a frozen daemon goes on (SIGCONT)
#   testmic.sh alsa-config DIR [--device tone|refused|missing|locked|jack|null]
#   testmic.sh jack-start DIR  # a private JACK server instead (see below)
#   testmic.sh add-source DIR NAME [HZ]   # PipeWire: another microphone (silent without HZ)
#   testmic.sh remove-source DIR NAME     # PipeWire: that microphone goes away
#
# start waits (up to a minute) until the microphone delivers in about real
# time. With TESTMIC_OWNER=PID everything started for DIR dies with that
# process and DIR is removed with it (see start_watchdog); helper programs
# are built into TESTMIC_TOOLS if set, else into DIR.
#
# Clients reach it with PULSE_SERVER=unix:DIR/native, on either server; on
# PipeWire, native clients with PIPEWIRE_RUNTIME_DIR=DIR/runtime. With
# PipeWire, kill, freeze and thaw act on pipewire-pulse, the daemon the
# PulseAudio clients talk to.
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
#   null     ALSA's null PCM (how containers silence ALSA): zeros, as fast
#            as they are read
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
  local names=(watchdog keeper) file
  for file in "$dir"/feeder-*.pid; do
    [[ -e $file ]] && names+=("$(basename "$file" .pid)")
  done
  names+=(pulse session daemon jackd)
  for name in "${names[@]}"; do
    if [[ -f "$dir/$name.pid" ]]; then
      # Each runs in a session of its own: the signal goes to its group, so
      # a feeder's whole pipeline ends with it.
      local pid
      pid=$(cat "$dir/$name.pid" 2>/dev/null) || continue
      kill "-$signal" -- "-$pid" "$pid" 2>/dev/null || true
      kill -CONT -- "-$pid" "$pid" 2>/dev/null || true  # a frozen one too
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

# A helper program built from tests/support/NAME.c with cc (FLAGS...), kept
# in $TESTMIC_TOOLS (the tests give their build folder) or else in DIR, and
# rebuilt when its source is newer. Prints its path.
helper() {
  local name=$1 source out
  shift
  source="$(dirname "$0")/$name.c"
  out="${TESTMIC_TOOLS:-$dir}/$name"
  if [[ ! -x $out || $source -nt $out ]]; then
    mkdir -p "$(dirname "$out")"
    cc -O2 -o "$out.$$" "$source" "$@" && mv -f "$out.$$" "$out"
  fi
  echo "$out"
}

# Polls until the default source delivers in about real time: at most
# LATE_MS behind, as testmic_probe.c measures it from the moment its stream
# is set up (a null sink that still plays out what it rendered ahead
# delivers nothing for over a second). The probe's own start is not
# counted: on a busy machine it can take longer than the lateness it looks
# for. Generous: up to a minute.
wait_until_warm() {
  local fragment_ms=$1 late_ms=$2 probe last="" deadline=$((SECONDS + 60))
  probe=$(helper testmic_probe -lpulse-simple -lpulse)
  while ((SECONDS < deadline)); do
    last=$(timeout 10 "$probe" "$fragment_ms" 100 2>&1) || true
    [[ $last =~ ^-?[0-9]+$ ]] && ((last <= late_ms)) && return 0
    sleep 0.05
  done
  echo "testmic: the virtual microphone never delivered promptly (last probe of 100 ms:" \
    "${last:-no answer}${last:+ ms late})" >&2
  return 1
}

# With TESTMIC_OWNER=PID (the tests give their own), DIR belongs to that
# process: once it is gone, even crashed or killed, a watchdog ends
# everything started for DIR, a start still under way included, and removes
# DIR. A failed run leaves nothing behind.
start_watchdog() {
  local owner=${TESTMIC_OWNER:-}
  [[ -n $owner && ! -f $dir/watchdog.pid ]] || return 0
  [[ -d /proc/$owner ]] || { echo "testmic: TESTMIC_OWNER $owner is no process" >&2; return 1; }
  # This start, for the watchdog to end if the owner goes first; the
  # starting time tells it from a later process given the same number.
  echo "$$ $(start_time $$)" >"$dir/starter"
  trap 'rm -f "$dir/starter"' EXIT
  setsid "$0" watch "$dir" "$owner" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/watchdog.pid"
}

start_time() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20; }

watch() {
  local owner=$1 starter
  tail --pid="$owner" -s 0.5 -f /dev/null
  rm -f "$dir/watchdog.pid"
  if read -r -a starter <"$dir/starter" 2>/dev/null &&
    [[ $(start_time "${starter[0]}") == "${starter[1]}" ]]; then
    kill_tree "${starter[0]}"
  fi
  stop_all KILL
  rm -rf "$dir"
}

# A process and all its descendants (this watchdog, the start's child,
# aside), each stopped before its children are listed, so that none starts
# another on the way.
kill_tree() {
  local child
  (($1 != $$)) || return 0
  kill -STOP "$1" 2>/dev/null || return 0
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do kill_tree "$child"; done
  kill -KILL "$1" 2>/dev/null || true
}

# The daemon that plays the tone and the ALSA PCM that reads it, for the
# latent source and the PipeWire device.
prepare_latent() {
  local tone=$1 cli=$2
  mkdir -p "$dir/upstream" "$dir/home"
  # Ended by this DIR's watchdog, with the rest.
  TESTMIC_OWNER="" "$0" start "$dir/upstream" --tone "$tone" $( ((cli)) && echo --cli)
  if ((cli)); then ln -sf upstream/cli "$dir/cli"; fi
  cat >"$dir/home/.asoundrc" <<EOF
pcm.microphone {
  type pulse
  server "unix:$dir/upstream/native"
  device "null.monitor"
}
EOF
}

start() {
  local tone=440 source="" auth=anonymous cli=0 server=pulseaudio rt=1
  while (($#)); do
    case $1 in
      --no-rt) rt=0; shift ;;
      --server) server=$2; shift 2 ;;
      --tone) tone=$2; shift 2 ;;
      --source) source=$2; shift 2 ;;
      --auth) auth=$2; shift 2 ;;
      --cli) cli=1; shift ;;
      *) echo "testmic: unknown option $1" >&2; return 2 ;;
    esac
  done
  start_watchdog
  if [[ $server == pipewire ]]; then
    start_pipewire "$tone" "${source:-device}" "$cli" "$rt"
    return
  fi
  source=${source:-tone}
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
    # The shim that gives the PCM the monotonic timestamps a sound card's
    # has (see alsa_monotonic.c).
    preload=$(helper alsa_monotonic -shared -fPIC -ldl)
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
    wait_until_warm 10 100
    return 0
  fi
  pactl set-default-source null.monitor
  setsid pacat --playback --latency-msec=20 -d null </dev/zero >/dev/null 2>&1 &
  echo $! >"$dir/keeper.pid"
  wait_until_warm 10 100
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
    null) pcm="type null" ;;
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
  start_watchdog
  name="tavrik-$(basename "$dir")"
  echo "$name" >"$dir/jack.name"
  setsid jackd -n "$name" --no-realtime -d dummy -r 16000 -p 160 -C 1 -P 0 \
    </dev/null >"$dir/jackd.log" 2>&1 &
  echo $! >"$dir/jackd.pid"
  jack_wait -s "$name" -w -t 10 >/dev/null 2>&1 ||
    { echo "testmic: jackd did not come up; see $dir/jackd.log" >&2; return 1; }
}

# --- The PipeWire microphone ----------------------------------------------
# A private PipeWire 0.3 daemon, WirePlumber and pipewire-pulse, as on a
# desktop, with real-time data threads as a desktop gives them (module-rt;
# --no-rt leaves them out). WirePlumber has no device monitors and no portal
# (that needs a session bus, and there is none on purpose). Clients reach
# pipewire-pulse on DIR/native, native clients the daemon in DIR/runtime.
#
# The microphone, node `mic`, is by --source:
#   device (default) a sound card as spa-alsa drives one: an ALSA source node
#            (api.alsa.pcm.source) in the daemon's own configuration on an
#            ALSA PCM of type pulse (the daemon's HOME/.asoundrc) that reads
#            the tone of a private PulseAudio daemon in DIR/upstream, as the
#            latent microphone does. The device times the graph, and
#            spa-alsa suspends and reopens it as it does hardware. The tone
#            (and DIR/cli with --cli) belong to the upstream daemon.
#   feed     a null-audio-sink node of class Audio/Source/Virtual fed
#            without end by pw-cat from a looped one-second sine, the graph
#            run by a timer. Its input goes silent for about a second after
#            client churn, so it is kept only for what a device cannot do on
#            demand: add-source makes such nodes (a second microphone, a
#            silent one) and remove-source destroys them.
# Either way the graph runs one quantum of 1024 frames at 48 kHz per cycle
# unless a client asks for less.

pw_write_config() {
  local source=$1 rt=$2
  mkdir -p "$dir/runtime" "$dir/home" "$dir/state" "$dir/config/wireplumber/main.lua.d" \
    "$dir/config/wireplumber/bluetooth.lua.d"
  chmod 700 "$dir/runtime"
  local rt_module="" alsa_lib="" device=""
  # The data threads get SCHED_FIFO straight from the kernel: the rig runs
  # as root (CI) or with an RLIMIT_RTPRIO that allows it; otherwise
  # module-rt only says it could not.
  ((rt)) && rt_module='{ name = libpipewire-module-rt args = { nice.level = -11 rt.prio = 88 } flags = [ ifexists nofail ] }'
  if [[ $source == device ]]; then
    alsa_lib='api.alsa.*      = alsa/libspa-alsa'
    device="{ factory = adapter
        args = {
            factory.name     = api.alsa.pcm.source
            node.name        = mic
            node.description = mic
            media.class      = Audio/Source
            api.alsa.path    = microphone
            audio.rate       = 48000
            audio.channels   = 1
            audio.position   = [ MONO ]
            priority.driver  = 2000
            priority.session = 2000
        }
    }"
  fi
  cat >"$dir/pipewire.conf" <<CONF
context.properties = {
    core.daemon = true
    core.name   = pipewire-0
    default.clock.rate    = 48000
    default.clock.quantum = 1024
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
    $alsa_lib
}
context.modules = [
    $rt_module
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-profiler }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access args = { } }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name    = support.node.driver
            node.name       = Dummy-Driver
            node.group      = pipewire.dummy
            priority.driver = 20000
        }
    }
    { factory = spa-node-factory
        args = {
            factory.name    = support.node.driver
            node.name       = Freewheel-Driver
            priority.driver = 19000
            node.group      = pipewire.freewheel
            node.freewheel  = true
        }
    }
    $device
]
CONF
  cat >"$dir/pipewire-pulse.conf" <<CONF
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    $rt_module
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse args = { } }
]
pulse.properties = {
    server.address = [ "unix:$dir/native" ]
}
CONF
  # Replaces WirePlumber's own file of that name.
  cat >"$dir/config/wireplumber/main.lua.d/90-enable-all.lua" <<'CONF'
load_module("metadata")
default_access.properties["enable-flatpak-portal"] = false
default_access.enable()
device_defaults.enable()
stream_defaults.enable()
CONF
  echo 'bluez_monitor.enabled = false' >"$dir/config/wireplumber/bluetooth.lua.d/50-bluez-config.lua"
}

# Runs a process of the private instance in a session of its own.
pw_spawn() {
  local name=$1
  shift
  env -u PULSE_SERVER -u PIPEWIRE_REMOTE \
    HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" PIPEWIRE_RUNTIME_DIR="$dir/runtime" \
    XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" XDG_DATA_HOME="$dir/home" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-bus" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/no-bus" \
    setsid "$@" </dev/null >>"$dir/$name.log" 2>&1 &
  echo $! >"$dir/$name.pid"
}

# Polls (never a fixed sleep) until the command succeeds, for up to 5 s.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 200); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.025
  done
  echo "testmic: $what did not come up; see the logs in $dir" >&2
  return 1
}

pw_node_id() {
  pw-cli ls Node 2>/dev/null | awk -v name="node.name = \"$1\"" '
    /^[[:space:]]*id [0-9]+,/ { id = $2; sub(",", "", id) }
    index($0, name) { print id; exit }'
}

pw_has_node() { [[ -n $(pw_node_id "$1") ]]; }

# A microphone NAME, fed with a HZ sine (no feeder without HZ: silence).
pw_add_source() {
  local name=$1 tone=${2:-}
  pw-cli create-node adapter "{ factory.name = support.null-audio-sink node.name = $name
    node.description = \"$name\" media.class = Audio/Source/Virtual object.linger = true
    audio.rate = 48000 audio.channels = 1 audio.position = [ MONO ]
    monitor.channel-volumes = true }" >/dev/null
  wait_for "the node $name" pw_has_node "$name"
  [[ -n $tone ]] || return 0
  local sine="$dir/sine-$tone.raw"
  [[ -f $sine ]] || perl -e 'print pack("s<*", map { int(16384 * sin(6.283185307179586 * $ARGV[0] * $_ / 48000)) } 0 .. 47999)' \
    "$tone" >"$sine"
  # WirePlumber links playback streams to sinks only: the feeder is linked
  # by hand. Its latency is one default quantum, so it neither lowers nor
  # raises the graph's.
  pw_spawn "feeder-$name" bash -c 'while cat "$1"; do :; done | pw-cat --playback --target 0 \
    --latency 1024 -P "{ node.name = feeder-$2 }" --rate 48000 --channels 1 --format s16 -' \
    feeder "$sine" "$name"
  wait_for "the feeder of $name" pw-link "feeder-$name:output_MONO" "$name:input_MONO"
}

pw_remove_source() {
  local id
  id=$(pw_node_id "$1")
  [[ -n $id ]] && pw-cli destroy "$id" >/dev/null
  if [[ -f "$dir/feeder-$1.pid" ]]; then
    kill -TERM -- "-$(cat "$dir/feeder-$1.pid")" 2>/dev/null || true
    rm -f "$dir/feeder-$1.pid"
  fi
}

start_pipewire() {
  local tone=$1 source=$2 cli=$3 rt=$4
  export PIPEWIRE_RUNTIME_DIR="$dir/runtime"
  unset PIPEWIRE_REMOTE
  pw_write_config "$source" "$rt"
  if [[ $source == device ]]; then
    prepare_latent "$tone" "$cli"  # the tone's daemon and the PCM reading it
  elif [[ $source != feed ]]; then
    echo "testmic: unknown PipeWire source $source" >&2
    return 2
  fi
  pw_spawn daemon pipewire -c "$dir/pipewire.conf"
  wait_for pipewire test -S "$dir/runtime/pipewire-0"
  pw_spawn session wireplumber
  pw_spawn pulse pipewire-pulse -c "$dir/pipewire-pulse.conf"
  wait_for pipewire-pulse pactl info
  chmod 666 "$dir/native"
  if [[ $source == feed ]]; then
    pw_add_source mic "$tone"
  else
    wait_for "the node mic" pw_has_node mic
  fi
  pactl set-default-source mic
  wait_for "the default source" sh -c 'pactl get-default-source | grep -qx mic'
  # Linking a new stream takes WirePlumber a few tens of ms, and audio comes
  # in whole fragments: probe with the tool's 40 ms, which leaves the graph
  # at its quantum, and allow a fragment and a quantum more.
  wait_until_warm 40 150
}

case $command in
  start) start "$@" ;;
  jack-start) jack_start ;;
  alsa-config) alsa_config "$@" ;;
  stop) stop_all TERM ;;
  kill) stop_all KILL ;;
  freeze | thaw)
    signal=$([[ $command == freeze ]] && echo STOP || echo CONT)
    daemon=daemon
    [[ -f "$dir/pulse.pid" ]] && daemon=pulse
    kill "-$signal" "$(cat "$dir/$daemon.pid")" ;;
  watch) watch "$@" ;;
  add-source) PIPEWIRE_RUNTIME_DIR="$dir/runtime" pw_add_source "$@" ;;
  remove-source) PIPEWIRE_RUNTIME_DIR="$dir/runtime" pw_remove_source "$@" ;;
  *) echo "testmic: unknown command $command" >&2; exit 2 ;;
esac
