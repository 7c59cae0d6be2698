#!/usr/bin/env bash
# A private PipeWire daemon with a virtual microphone of its own, for the
# pw-record row of the benchmark. It lives in DIR (its runtime directory is
# DIR/runtime) and never touches the user's own sound server or session bus.
#
#   pwmic.sh start DIR     # pipewire, wireplumber and pipewire-pulse
#   pwmic.sh stop DIR
#
# PipeWire clients reach it with PIPEWIRE_RUNTIME_DIR=DIR/runtime, PulseAudio
# clients (through pipewire-pulse) with PULSE_SERVER=unix:DIR/runtime/pulse/native.
#
# The microphone is SPA's own audiotestsrc (no GStreamer) wrapped in an
# adapter as an Audio/Source: a 440 Hz sine made inside the daemon, so it
# cannot underrun on a loaded machine. It is a different microphone from
# testmic.sh's: it drives the graph itself (a timer, one quantum of 1024
# frames at 48 kHz by default, less when a client asks for lower latency)
# and runs only while a recorder is linked to it, so no lead is rendered
# ahead; a mute (pw-cli set-param bench-tone Props '{ mute: true }') takes
# effect at the next quantum.
# WirePlumber suspends it 0.05 s after the last recorder has left. Kept
# running instead, audiotestsrc (PipeWire 0.3.65) runs out of buffers after
# a few recorders came and went and delivers nothing more, so the bench
# waits a little between runs and each recorder starts a suspended source. WirePlumber links
# the recorders to it as their default source; its ALSA, V4L2, libcamera
# and Bluetooth monitors are off, so no real device is opened.
set -euo pipefail

command=${1:?usage: pwmic.sh start|stop DIR}
dir=${2:?usage: pwmic.sh start|stop DIR}
dir=$(cd "$dir" && pwd)

stop_all() {
  for name in pulse session daemon; do
    if [[ -f "$dir/$name.pid" ]]; then
      kill -TERM "$(cat "$dir/$name.pid")" 2>/dev/null || true
      rm -f "$dir/$name.pid"
    fi
  done
}

write_config() {
  mkdir -p "$dir/runtime" "$dir/home" "$dir/state" "$dir/config/wireplumber/main.lua.d" \
    "$dir/config/wireplumber/bluetooth.lua.d"
  chmod 700 "$dir/runtime"
  cat >"$dir/pipewire.conf" <<'CONF'
context.properties = {
    core.daemon = true
    core.name   = pipewire-0
    default.clock.rate = 48000
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    audiotestsrc    = audiotestsrc/libspa-audiotestsrc
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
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
    { factory = adapter
        args = {
            factory.name     = audiotestsrc
            node.name        = bench-tone
            node.description = "440 Hz test tone"
            media.class      = Audio/Source
            node.driver      = true
            priority.driver  = 30000
            session.suspend-timeout-seconds = 0.05
        }
    }
]
CONF
  cat >"$dir/pipewire-pulse.conf" <<'CONF'
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse args = { } }
]
pulse.properties = {
    server.address = [ "unix:native" ]
}
CONF
  # Replaces WirePlumber's own file of that name: no device monitors, no
  # portal (it needs a session bus, and there is none on purpose).
  cat >"$dir/config/wireplumber/main.lua.d/90-enable-all.lua" <<'CONF'
load_module("metadata")
default_access.properties["enable-flatpak-portal"] = false
default_access.enable()
device_defaults.enable()
stream_defaults.enable()
load_script("suspend-node.lua")
CONF
  echo 'bluez_monitor.enabled = false' >"$dir/config/wireplumber/bluetooth.lua.d/50-bluez-config.lua"
}

# Runs a daemon of the private instance in its own session, logging to DIR.
spawn() {
  local name=$1
  shift
  env -u PULSE_SERVER -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR \
    HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/config" \
    XDG_STATE_HOME="$dir/state" XDG_DATA_HOME="$dir/home" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-bus" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/no-bus" \
    setsid "$@" </dev/null >>"$dir/$name.log" 2>&1 &
  echo $! >"$dir/$name.pid"
}

wait_for() {
  local what=$1
  shift
  for _ in $(seq 200); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.025
  done
  echo "pwmic: $what did not come up; see the logs in $dir" >&2
  return 1
}

start() {
  write_config
  spawn daemon pipewire -c "$dir/pipewire.conf"
  wait_for pipewire test -S "$dir/runtime/pipewire-0"
  spawn session wireplumber
  spawn pulse pipewire-pulse -c "$dir/pipewire-pulse.conf"
  export PIPEWIRE_RUNTIME_DIR="$dir/runtime" PULSE_SERVER="unix:$dir/runtime/pulse/native"
  wait_for "the default source" sh -c 'pw-metadata 0 default.audio.source | grep -q bench-tone'
  wait_for pipewire-pulse pactl info
  # audiotestsrc plays at full scale; at half volume no peak clips.
  pw-cli set-param bench-tone Props '{ volume: 0.5 }' >/dev/null
}

case $command in
  start) start ;;
  stop) stop_all ;;
  *) echo "pwmic: unknown command $command" >&2; exit 2 ;;
esac
