#!/usr/bin/env python3
"""How soon a stop is answered while the sound server hangs at start-up.

    python3 bench/hung_stop.py [--tool build/tavrik-mic] [--runs 15]

Starts a private test microphone, stops its daemon (SIGSTOP: it takes
connections but never answers) and runs the tool against it, sending
SIGTERM at two moments: as soon as the first line arrives (the stop waits
out the 100 ms patience), and 300 ms after libpulse's event thread appeared
(the patience is long past). Prints the delay from the signal to the exit,
median and range, with the load average. A figure, not a test: it never
fails because the machine is slow.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTMIC = os.path.join(ROOT, "tests", "support", "testmic.sh")


def has_thread(pid, name):
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                if comm.read().strip() == name:
                    return True
    except OSError:
        pass
    return False


def one_stop(tool, server, output, moment):
    child = subprocess.Popen([tool, output], env=dict(os.environ, PULSE_SERVER=server),
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    child.stderr.readline()  # "starting (output=...)"
    if moment == "in-wait":
        while not has_thread(child.pid, "threaded-ml"):
            time.sleep(0.001)
        time.sleep(0.3)
    signalled = time.monotonic()
    child.send_signal(signal.SIGTERM)
    status = child.wait()
    took = time.monotonic() - signalled
    child.stderr.read()
    return took * 1000, status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default=os.path.join(ROOT, "build", "tavrik-mic"))
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as mic:
        subprocess.run(["bash", TESTMIC, "start", mic, "--tone", "440"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = "unix:" + os.path.join(mic, "native")
        delays = {"at-first-line": [], "in-wait": []}
        try:
            for _ in range(args.runs):
                for moment, runs in delays.items():
                    # Thawed in between, so that the daemon takes each run's
                    # connection off its listen queue.
                    subprocess.run(["bash", TESTMIC, "freeze", mic], check=True)
                    took, status = one_stop(args.tool, server, os.path.join(mic, "out.wav"), moment)
                    subprocess.run(["bash", TESTMIC, "thaw", mic], check=True)
                    time.sleep(0.1)
                    if status != 8:
                        print(f"unexpected status {status}", file=sys.stderr)
                    runs.append(took)
        finally:
            subprocess.run(["bash", TESTMIC, "stop", mic], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    print(f"load average at the end: {os.getloadavg()[0]:.1f} ({os.cpu_count()} cores)")
    for moment, runs in delays.items():
        print(f"SIGTERM {moment:14} -> exit: median {statistics.median(runs):.0f} ms, "
              f"range {min(runs):.0f}-{max(runs):.0f} ms ({len(runs)} runs)")


if __name__ == "__main__":
    main()
