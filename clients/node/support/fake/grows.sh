#!/bin/sh
# A WAV file that grows as the tool's does, but laid out as other writers
# lay one out (see grows.js).
exec node "$(dirname "$0")/grows.js" "$@"
