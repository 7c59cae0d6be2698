#!/bin/sh
# The device options as the tool has them. --list-devices: FAKE_DEVICES
# (JSON lines) on standard output, FAKE_SAYS on standard error, then status
# FAKE_STATUS (0 without it); with FAKE_HANG=1 it never answers.
# --device ID PATH: no such microphone, as the tool says it.
if [ "$1" = --list-devices ]; then
  if [ "$FAKE_HANG" = 1 ]; then exec sleep 60; fi
  printf '%s' "$FAKE_DEVICES"
  if [ -n "$FAKE_SAYS" ]; then printf '%s\n' "$FAKE_SAYS" >&2; fi
  exit "${FAKE_STATUS:-0}"
fi
[ "$1" = --device ] || exit 2
trap '' TERM INT
printf 'tavrik-mic: starting (output=%s)\n' "$3" >&2
printf 'tavrik-mic: the microphone "%s" does not exist (No such entity)\n' "$2" >&2
printf 'tavrik-mic: AVAudioRecorder.record() returned false — usually means TCC denied\n' >&2
exit 3
