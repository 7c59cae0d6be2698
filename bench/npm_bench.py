#!/usr/bin/python3
"""tavrik-mic's Node client against the npm recorders an extension author
would pick instead, press by press, on one private microphone whose every
sample tells when it was captured (clockmic.py).

Each press is one Node process (bench/npm/press.js) that loads the package,
then presses: starts it, takes its ready signal, holds, releases and waits
until the file is complete, watching its own event loop. The harness dates
the file's first and last sample and reports, per recorder, medians (max)
over interleaved presses of one run:

  press -> first sample   when the file's first sample was captured
  lost after ready        audio from the ready signal to the first sample
                          (negative: the file begins before the signal)
  tail lost               from the last sample to the release
                          (negative: audio from after the release is kept)
  release -> complete     until the package says the file is complete
  event-loop delay        worst delay of the Node process's loop (1 ms
                          resolution, perf_hooks.monitorEventLoopDelay)
  CPU ms                  the Node process's own CPU in the press plus the
                          reaped recorder process's (10 ms ticks)
  peak RSS                the recorder process's VmHWM, and how much the
                          Node process grew by loading the package
  valid                   RIFF and data sizes match the file, 16 kHz mono
                          s16, and no more than 1 ms of the counter missing
                          or added between the file's ends

    /usr/bin/python3 bench/npm_bench.py --binary build-bench/tavrik-mic [--rounds 9] [--mic late]

--mic late starts the microphone afresh for each press, so that the
recorder's stream is the daemon's first and gets its first audio over a
second late (LateMicrophone).

bench/npm_run.sh installs the packages and runs it.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (read_wav, med_max, fmt, machine, update_readme)
from clockmic import ClockMicrophone  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PRESS = os.path.join(HERE, "npm", "press.js")
# Samples missing (or added) inside a file that still count as none: sox's
# resampler primes with a dozen samples of its own (under 1 ms).
INSIDE_TOLERANCE = 16

RECORDERS = [
    ("tavrik-mic", "tavrik-mic (Node client)", '"recording started" (`started` resolves)'),
    ("tavrik-mic-streaming", "tavrik-mic (client, onAudio)", '"recording started"'),
    ("pvrecorder", "@picovoice/pvrecorder-node", "`start()` returns"),
    ("lpcm16-sox", "node-record-lpcm16 (sox)", "`record()` returns (no other signal)"),
    ("lpcm16-arecord", "node-record-lpcm16 (arecord)", "`record()` returns (no other signal)"),
]


def versions():
    with open(os.path.join(HERE, "npm", "package-lock.json")) as f:
        lock = json.load(f)["packages"]
    return {name.split("node_modules/", 1)[1]: entry["version"]
            for name, entry in lock.items() if name.startswith("node_modules/")}


def press(key, binary, hold_ms, path, mic):
    proc = subprocess.run(["node", PRESS, key, path, str(hold_ms), binary], env=mic.env,
                          capture_output=True, text=True, timeout=60)
    lines = [l for l in proc.stdout.splitlines() if l.startswith("{")]
    if not lines:
        return {"recorder": key, "error": "press.js said nothing: " + proc.stderr[-300:]}
    out = json.loads(lines[-1])
    if proc.stderr.strip():
        out["stderr"] = proc.stderr.strip().splitlines()[-2:]
    return out


def analyse(run, path, mic):
    if "skip" in run or "error" in run:
        return run
    t = {k: int(run[k + "_ns"]) if run.get(k + "_ns") else None
         for k in ("press", "ready", "release", "complete")}
    wav = bench.read_wav(path)
    x = wav.pop("samples")
    run["problems"] = wav["problems"]
    run["cpu_ms"] = run["node_cpu_ms"] + run["child_cpu_ms"]
    run["complete_ms"] = (t["complete"] - t["release"]) / 1e6
    run["ready_ms"] = (t["ready"] - t["press"]) / 1e6 if t["ready"] else None
    offset = mic.offset_ns(t["release"], getattr(mic, "span_ns", 3_000_000_000))
    run["witness_breaks"] = mic.breaks_near(t["press"], t["complete"])
    if x is None or len(x) == 0 or offset is None:
        run["audio_ms"] = 0
        run["problems"].append("no audio" if offset is not None else "no witness")
        run["problems"] += run.get("errors") or []
        return run
    dated = mic.date(x, t["press"], offset)
    if dated is None:
        run["audio_ms"] = len(x) / 16.0
        run["problems"].append("nothing but zeros (%.0f ms)" % run["audio_ms"])
        return run
    first_index, after_last, lead, inside = dated
    first = mic.moment_ns(first_index, offset)
    end = mic.moment_ns(after_last, offset)
    run["leading_zeros_ms"] = lead / 16.0
    run["inside_samples"] = inside
    run["audio_ms"] = len(x) / 16.0
    run["head_ms"] = (first - t["press"]) / 1e6
    run["lost_after_ready_ms"] = (first - t["ready"]) / 1e6 if t["ready"] else None
    run["tail_ms"] = (t["release"] - end) / 1e6
    run["valid"] = not run["problems"] and abs(inside) <= INSIDE_TOLERANCE
    return run


def summarise(runs):
    out = {}
    for key, label, _ in RECORDERS:
        mine = [r for r in runs if r["recorder"] == key]
        if not mine:
            continue
        if all("skip" in r for r in mine):
            out[key] = {"skip": mine[0]["skip"]}
            continue
        ok = [r for r in mine if "problems" in r]  # pressed and analysed, audio or not
        mm = lambda field, scale=1: bench.med_max(
            [r[field] * scale if r.get(field) is not None else None for r in ok])
        out[key] = {
            "presses": len(mine), "errors": [r.get("error") for r in mine if "error" in r],
            "head_ms": mm("head_ms"), "ready_ms": mm("ready_ms"),
            "lost_after_ready_ms": mm("lost_after_ready_ms"), "tail_ms": mm("tail_ms"),
            "complete_ms": mm("complete_ms"), "eld_max_ms": mm("eld_max_ms"),
            "eld_p99_ms": mm("eld_p99_ms"),
            "cpu_ms": mm("cpu_ms"), "child_hwm_mib": mm("child_hwm_kib", 1 / 1024),
            "node_load_mib": mm("node_rss_load_kib", 1 / 1024),
            "valid": sum(1 for r in ok if r.get("valid")),
            "problems": sorted({re.sub(r"\d+", "N", p.split(" (")[0])
                                for r in ok for p in r["problems"]}),
            "counter_break_presses": sum(1 for r in ok
                                         if abs(r.get("inside_samples", 0)) > INSIDE_TOLERANCE),
            "leading_zeros_ms": mm("leading_zeros_ms"),
            "witness_break_presses": sum(1 for r in ok if r.get("witness_breaks")),
            "exits": sorted({str(r.get("exit")) for r in ok}),
            "recorder_errors": {e: sum(1 for r in ok if e in (r.get("errors") or []))
                                for e in sorted({e for r in ok for e in r.get("errors") or []})},
            "first_read_failure_ms": bench.med_max(
                [r["readFailures"][0] for r in ok if r.get("readFailures")]),
            "read_failure_presses": sum(1 for r in ok if r.get("readFailures")),
        }
    return out


def markdown(result):
    m, s = result["machine"], result["summary"]
    lines = [
        "Run on %s, commit %s: %d cores (%s), %s; %d interleaved rounds of one %.1f s press "
        "per recorder, order rotating; load average %.2f before, %.2f after. "
        "Versions: %s; Node %s. Milliseconds unless named, median (max)."
        % (m["date"], result["commit"], m["nproc"], m["cpu"],
           "a fresh daemon for each press, whose first audio comes over a second late"
           if result.get("mic") == "late" else "one microphone warm throughout", result["rounds"],
           result["hold_ms"] / 1e3, result["loadavg"][0], result["loadavg"][1],
           ", ".join("%s %s" % kv for kv in sorted(result["versions"].items())
                     if kv[0] in ("@picovoice/pvrecorder-node", "node-record-lpcm16")),
           result["node"]),
        "",
        "| recorder | ready signal | press → ready | press → first sample | lost after ready "
        "| tail lost | release → complete | worst event-loop delay | CPU ms per press "
        "| recorder process peak RSS MiB | Node RSS for loading the package MiB | valid |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    skipped = []
    for key, label, signal in RECORDERS:
        r = s.get(key)
        if r is None:
            continue
        if "skip" in r:
            skipped.append("%s: skipped, %s." % (label, r["skip"]))
            continue
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %d/%d |" % (
            label, signal, bench.fmt(r["ready_ms"]), bench.fmt(r["head_ms"]),
            bench.fmt(r["lost_after_ready_ms"]), bench.fmt(r["tail_ms"]),
            bench.fmt(r["complete_ms"]), bench.fmt(r["eld_max_ms"], 1), bench.fmt(r["cpu_ms"]),
            bench.fmt(r["child_hwm_mib"], 1) if r["child_hwm_mib"] else "(in Node)",
            bench.fmt(r["node_load_mib"], 1), r["valid"], r["presses"]))
    lines.append("")
    for key, label, _ in RECORDERS:
        r = s.get(key)
        if r and "skip" not in r and (r["problems"] or r["counter_break_presses"] or r["errors"]):
            lines.append("- %s: %s%s%s" % (
                label, "; ".join(r["problems"]) or "",
                ("; audio missing or added inside the file in %d presses"
                 % r["counter_break_presses"]) if r["counter_break_presses"] else "",
                ("; errors: %s" % "; ".join(sorted(set(r["errors"])))) if r["errors"] else ""))
    for key, label, _ in RECORDERS:
        r = s.get(key)
        for error, count in (r or {}).get("recorder_errors", {}).items():
            lines.append("- %s: the package reported \"%s\" in %d of %d presses."
                         % (label, error, count, r["presses"]))
        if r and r.get("read_failure_presses"):
            lines.append("- %s: a `read()` threw while recording in %d of %d presses, the first "
                         "%s ms after `start()`; the bench reads on after it (the package's "
                         "README loop would end there, with no audio)."
                         % (label, r["read_failure_presses"], r["presses"],
                            bench.fmt(r["first_read_failure_ms"])))
    for key, label, _ in RECORDERS:
        r = s.get(key)
        if r and "skip" not in r and r["leading_zeros_ms"] and r["leading_zeros_ms"]["max"] >= 1:
            lines.append("- %s: each file begins with zeros that the microphone never "
                         "delivered, %s ms (not counted as audio kept)."
                         % (label, bench.fmt(r["leading_zeros_ms"])))
    lines += ["- " + line for line in skipped]
    lines.append("- The witness saw the microphone's own counter break in %d of %d presses."
                 % (sum(v.get("witness_break_presses", 0) for v in s.values()),
                    sum(v.get("presses", 0) for v in s.values())))
    return "\n".join(lines)


def commit():
    try:
        return subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def describe(run):
    if "skip" in run or "error" in run:
        return "skipped" if "skip" in run else run["error"]
    if "head_ms" not in run:
        return "; ".join(run["problems"])
    return ("head %6.1f  after ready %6.1f  tail %6.1f  complete %6.1f  eld %5.1f  %s"
            % (run["head_ms"], run["lost_after_ready_ms"] or 0, run["tail_ms"],
               run["complete_ms"], run["eld_max_ms"],
               "valid" if run["valid"] else "; ".join(run["problems"]) or
               "%d samples missing inside" % run["inside_samples"]))


class SteadyMicrophone:
    """One clock microphone for every press, warm before the first."""

    def __init__(self, workdir):
        self.mic = ClockMicrophone(workdir).start()

    def press(self, key, binary, hold_ms, path):
        return analyse(press(key, binary, hold_ms, path, self.mic), path, self.mic)

    def stop(self):
        self.mic.stop()


class LateMicrophone:
    """A clock microphone started afresh for each press, whose first record
    stream gets its first audio over a second late (the sink's start-up
    lead plays out first): the recorder's stream is that first one, and the
    witness starts after the press (the counter's time is the daemon's
    steady clock, so reads after the press date the samples of the press)."""

    def __init__(self, workdir):
        self.workdir = workdir

    def press(self, key, binary, hold_ms, path):
        mic = ClockMicrophone(tempfile.mkdtemp(dir=self.workdir)).start(late=True)
        try:
            time.sleep(0.3)
            run = press(key, binary, hold_ms, path, mic)
            mic.start_witness()
            mic.span_ns = 30_000_000_000
            return analyse(run, path, mic)
        finally:
            mic.stop()

    def stop(self):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True, help="the tool the Node client runs")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--hold", type=float, help="seconds per press (1.5; 3 on --mic late)")
    parser.add_argument("--mic", choices=("steady", "late"), default="steady",
                        help="late: a fresh daemon per press, first audio over a second late; "
                             "results in npm-late.{json,md}")
    parser.add_argument("--only", help="comma-separated recorder keys")
    parser.add_argument("--results", default=os.path.join(HERE, "results"))
    parser.add_argument("--readme", default=os.path.join(HERE, "README.md"))
    args = parser.parse_args()
    keys = [k for k, _, _ in RECORDERS if not args.only or k in args.only.split(",")]
    binary = os.path.abspath(args.binary)
    late = args.mic == "late"
    hold_ms = (args.hold or (3.0 if late else 1.5)) * 1e3
    name = "npm-late" if late else "npm"
    with tempfile.TemporaryDirectory(prefix="tavrik-npm-bench.") as workdir:
        mic = (LateMicrophone if late else SteadyMicrophone)(workdir)
        try:
            path = os.path.join(workdir, "press.wav")
            load_before = os.getloadavg()[0]
            began = time.monotonic()
            for key in keys:  # warm-up: the page cache, the server's paths; thrown away
                mic.press(key, binary, 1000, path)
            runs = []
            for r in range(args.rounds):
                for key in bench.rotated(keys, r):
                    run = mic.press(key, binary, hold_ms, path)
                    run["round"] = r
                    runs.append(run)
                    print("  %-22s %s" % (key, describe(run)), flush=True)
                    try:
                        os.unlink(path)
                    except OSError:
                        pass
            result = {"machine": bench.machine(), "commit": commit(), "rounds": args.rounds,
                      "mic": args.mic, "hold_ms": hold_ms, "versions": versions(),
                      "node": subprocess.run(["node", "--version"], capture_output=True,
                                             text=True).stdout.strip(),
                      "loadavg": [load_before, os.getloadavg()[0]],
                      "duration_s": time.monotonic() - began, "runs": runs,
                      "summary": summarise(runs)}
        finally:
            mic.stop()
    os.makedirs(args.results, exist_ok=True)
    with open(os.path.join(args.results, name + ".json"), "w") as f:
        json.dump(result, f, indent=1)
    md = markdown(result)
    with open(os.path.join(args.results, name + ".md"), "w") as f:
        f.write("# The Node client against the npm recorders%s\n\n"
                % (", late microphone" if late else "") + md + "\n")
    if args.readme and os.path.exists(args.readme):
        bench.update_readme(args.readme, md, args.results, "bench-" + name)
    print("\n" + md)


if __name__ == "__main__":
    sys.exit(main())
