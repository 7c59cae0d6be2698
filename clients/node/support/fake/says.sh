#!/bin/sh
# Writes FAKE_SAYS (lines, each with the prefix where it should have one)
# to standard error and exits with FAKE_STATUS. Its lines hold their verdict
# already, and the tool after its verdict no longer hears a stop: a stop
# that lands before the exit changes nothing here either.
trap '' TERM INT
printf '%s\n' "$FAKE_SAYS" >&2
exit "$FAKE_STATUS"
