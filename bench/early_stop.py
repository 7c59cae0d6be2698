#!/usr/bin/env python3
"""What a stop right after the press gives, and how much audio a hold gives
on ALSA's null device.

    python3 bench/early_stop.py immediate [--tool build/tavrik-mic] [--runs 40]
    python3 bench/early_stop.py null [--tool build/tavrik-mic] [--runs 5]

immediate: starts a private test microphone (the tone on PulseAudio) and
runs the tool against it, sending SIGTERM the moment its first line arrives
(the earliest a parent may, and what the Node client does for a stop()
before "recording started"). Prints how many runs ended with each status,
and the audio the clean ones hold.

null: records ALSA's null device (zeros as fast as they are read; the
tool paces it to the clock) through a private ALSA configuration, holding
0.2, 1 and 5 s from "recording started" to SIGTERM. Prints, per hold, the
file's audio beyond the hold (median and range) and the margin left below
the tool's bound: the time from the spawn to the exit, plus 0.1 % of it,
plus one 10 ms period.

Both print the date and the load average. Figures, not tests: nothing here
fails because the machine is slow.
"""
import argparse
import collections
import datetime
import os
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTMIC = os.path.join(ROOT, "tests", "support", "testmic.sh")
BYTES_PER_SECOND = 16000 * 2


def audio_seconds(path):
    """The data chunk's length in seconds, from the header; None without one."""
    try:
        with open(path, "rb") as wav:
            data = wav.read()
    except OSError:
        return None
    at = 12
    while at + 8 <= len(data):
        chunk, size = struct.unpack_from("<4sI", data, at)
        if chunk == b"data":
            return size / BYTES_PER_SECOND
        at += 8 + size + (size & 1)
    return None


def run_tool(tool, output, env, hold=None):
    """Runs the tool, stops it at its first line (or `hold` s after "recording
    started") and returns (status, seconds from spawn to exit, seconds held)."""
    spawned = time.monotonic()
    child = subprocess.Popen([tool, output], env=env, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL)
    child.stderr.readline()  # "starting (output=...)"
    held = 0.0
    if hold is not None:
        for line in child.stderr:
            if line == b"tavrik-mic: recording started\n":
                break
        started = time.monotonic()
        time.sleep(hold)
        held = time.monotonic() - started
    child.send_signal(signal.SIGTERM)
    child.stderr.read()
    status = child.wait()
    return status, time.monotonic() - spawned, held


def header():
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    return f"{now}, load average {load}, {os.cpu_count()} cores"


def immediate(args):
    with tempfile.TemporaryDirectory() as mic:
        subprocess.run(["bash", TESTMIC, "start", mic, "--tone", "440"], check=True,
                       stdout=subprocess.DEVNULL)
        try:
            env = dict(os.environ, PULSE_SERVER=f"unix:{mic}/native")
            statuses = collections.Counter()
            clean_ms = []
            for i in range(args.runs):
                output = os.path.join(mic, f"out{i}.wav")
                status, _, _ = run_tool(args.tool, output, env)
                statuses[status] += 1
                seconds = audio_seconds(output)
                if status == 0 and seconds is not None:
                    clean_ms.append(seconds * 1000)
        finally:
            subprocess.run(["bash", TESTMIC, "stop", mic], check=False)
    print(f"immediate stops: {header()}")
    print(f"  SIGTERM at the first line, {args.runs} runs against the PulseAudio tone")
    for status, count in sorted(statuses.items()):
        print(f"  status {status}: {count}")
    if clean_ms:
        print(f"  audio of the clean ones: median {statistics.median(clean_ms):.1f} ms, "
              f"{min(clean_ms):.1f}-{max(clean_ms):.1f}")


def null_device(args):
    with tempfile.TemporaryDirectory() as dev:
        subprocess.run(["bash", TESTMIC, "alsa-config", dev, "--device", "null"], check=True)
        env = dict(os.environ, HOME=os.path.join(dev, "alsa-home"),
                   PULSE_SERVER=f"unix:{dev}/no-server")
        print(f"ALSA null device: {header()}")
        for hold in (0.2, 1.0, 5.0):
            beyond = []
            margin = []
            statuses = collections.Counter()
            for i in range(args.runs):
                output = os.path.join(dev, f"null{i}.wav")
                status, lived, held = run_tool(args.tool, output, env, hold)
                statuses[status] += 1
                seconds = audio_seconds(output)
                if seconds is None:
                    continue
                beyond.append((seconds - held) * 1000)
                margin.append((lived * 1.001 + 0.010 - seconds) * 1000)
            print(f"  hold {hold:.1f} s, {args.runs} runs, statuses {dict(statuses)}: "
                  f"audio beyond the hold median {statistics.median(beyond):.1f} ms "
                  f"({min(beyond):.1f}-{max(beyond):.1f}); "
                  f"below the bound by {min(margin):.1f} ms at least")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["immediate", "null"])
    parser.add_argument("--tool", default=os.path.join(ROOT, "build", "tavrik-mic"))
    parser.add_argument("--runs", type=int, default=None)
    args = parser.parse_args()
    if args.what == "immediate":
        args.runs = args.runs or 40
        immediate(args)
    else:
        args.runs = args.runs or 5
        null_device(args)


if __name__ == "__main__":
    sys.exit(main())
