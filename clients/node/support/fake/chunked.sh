#!/bin/sh
# Writes its lines in pieces, as a pipe may deliver them: a line cut in two,
# CRLF endings, a UTF-8 character cut between its bytes, two lines in one
# write, and a last line with no ending at all.
pause() { sleep 0.05; }
trap 'printf "tavrik-mic: stopping (reason=SIGTERM)\r\ntavrik-mic: post-stop" >&2; pause
  printf " file size=44 bytes\ntavrik-mic: clean stop, 44 bytes captured" >&2; exit 0' TERM
printf 'tavrik-mic: starting (output=%s)\r\n' "$1" >&2
printf 'tavrik-mic: constructing AVAudioRecorder\342\200' >&2
pause
printf '\246\r' >&2
pause
printf '\ntavrik-mic: recording st' >&2
pause
printf 'arted\n' >&2
while :; do pause; done
