#!/bin/sh
# Writes FAKE_SAYS (lines, each with the prefix where it should have one)
# to standard error and exits with FAKE_STATUS.
printf '%s\n' "$FAKE_SAYS" >&2
exit "$FAKE_STATUS"
