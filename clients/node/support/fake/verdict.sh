#!/bin/sh
# Ends with status FAKE_STATUS and a last line saying so: at once, or with
# FAKE_STARTED=1 after "recording started" once it is stopped.
printf 'tavrik-mic: starting (output=%s)\n' "$1" >&2
verdict() { printf 'tavrik-mic: verdict %s\n' "$FAKE_STATUS" >&2; exit "$FAKE_STATUS"; }
if [ "$FAKE_STARTED" = 1 ]; then
  trap verdict TERM
  printf 'tavrik-mic: recording started\n' >&2
  while :; do sleep 0.05; done
fi
verdict
