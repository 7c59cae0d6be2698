#!/bin/sh
# Writes FAKE_BYTES bytes to its operand, resolved against its working
# directory as the tool resolves it, and exits 0; where the operand names a
# folder it writes nothing and exits 4, as the tool does. A stop changes
# nothing.
trap '' TERM
printf 'tavrik-mic: starting (output=%s)\n' "$1" >&2
if [ -d "$1" ]; then
  printf 'tavrik-mic: recorder init failed: "%s" is a directory\n' "$1" >&2
  exit 4
fi
head -c "$FAKE_BYTES" /dev/zero >"$1"
printf 'tavrik-mic: recording started\n' >&2
printf 'tavrik-mic: clean stop, %s bytes captured\n' "$FAKE_BYTES" >&2
