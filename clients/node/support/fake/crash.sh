#!/bin/sh
# Ends itself by SIGSEGV: before "recording started" with FAKE_CRASH=early,
# otherwise a moment after it.
printf 'tavrik-mic: starting (output=%s)\n' "$1" >&2
if [ "$FAKE_CRASH" = early ]; then kill -SEGV $$; fi
printf 'tavrik-mic: recording started\n' >&2
sleep 0.2
kill -SEGV $$
