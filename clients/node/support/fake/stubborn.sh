#!/bin/sh
# Starts, then ignores every stop signal but SIGKILL.
trap '' TERM INT
printf 'tavrik-mic: starting (output=%s)\n' "$1" >&2
printf 'tavrik-mic: recording started\n' >&2
while :; do sleep 0.05; done
