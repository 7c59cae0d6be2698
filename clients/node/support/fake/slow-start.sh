#!/bin/sh
# Listens for SIGTERM only from its first line on, which comes late, as a
# slow exec of the real tool would: a SIGTERM sent earlier kills it outright.
sleep 0.3
trap 'printf "tavrik-mic: received SIGTERM during initialization\n" >&2; exit 8' TERM
printf 'tavrik-mic: starting (output=%s)\n' "$1" >&2
while :; do sleep 0.05; done
