#!/usr/bin/python3
"""When "recording started" comes, against when the audio does, on each
kind of microphone:

  monitor   a null sink's monitor whose samples carry their own time
            (clockmic.py): audio is there at once
  remap     a module-remap-source on a null sink's monitor in a daemon
            started afresh for each press (FreshRemap): its first record
            stream gets its first audio half a second or more late
  alsa      the same clock microphone through alsa-lib: ALSA's default
            is the pulse plugin on its daemon, and the tool finds no
            server of its own (PULSE_SERVER on a socket nobody listens on)
  latent    testmic.sh --source latent: PulseAudio's ALSA source, audio in
            25 ms periods, as a sound card's
  pipewire  testmic.sh --server pipewire: a private PipeWire daemon's
            ALSA node, through pipewire-pulse
  wine      with --windows EXE: the Windows build under Wine on the clock
            microphone (Wine's endpoint for its monitor), stopped as a
            Windows parent stops it (stdin closes), held from its first
            line so that Wine's own start-up is left out

Per press (a 1.2 s hold, SIGTERM), medians (max) of:

  first sample -> "recording started"   from the moment the file first
        grows past its header (the first audio has reached the tool; polled
        every ms) to the line (negative: the line came before the audio)
  "recording started" -> first word kept   from the line to the capture of
        the file's first sample: what a user who starts speaking at the line
        loses (negative: the file holds audio from before the line)

The capture moment comes from the samples' own time on monitor, from where
a 100 ms mute of the tone lands in the file on the others (bench.py's
marker runs; at 1.8 s of a 2.4 s hold on remap, after its late first
audio). Run it again after a change of when the line goes out (--label,
--name) and compare with the baseline in results/start.md:

    /usr/bin/python3 bench/start_bench.py --binary build-bench/tavrik-mic [--rounds 9] \
        [--label TEXT] [--variant LABEL=BINARY]... [--name NAME]
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
from clockmic import ClockMicrophone  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TESTMIC = os.path.join(ROOT, "tests", "support", "testmic.sh")
HOLD_S = 1.2
KINDS = ["monitor", "alsa", "remap", "latent", "pipewire", "wine"]
STARTED = "recording started"
WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"


def wine_env(prefix):
    return {"WINEPREFIX": prefix, "WINEDEBUG": "-all", "LC_ALL": "C.UTF-8",
            "WINEDLLOVERRIDES": "mscoree,mshtml="}


def start_wine(prefix):
    """The prefix made once, its server kept running through the bench (as
    Windows keeps its audio service running); returns its stop."""
    env = dict(os.environ, **wine_env(prefix))
    quiet = {"env": env, "stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
             "stderr": subprocess.DEVNULL}
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        subprocess.run([WINE, "wineboot", "-i"], check=True, **quiet)
    subprocess.run([WINESERVER, "-p"], **quiet)
    subprocess.run([WINE, "cmd.exe", "/c", "exit"], check=True, **quiet)
    return lambda: subprocess.run([WINESERVER, "-k"], **quiet)


def clock_press(binary, mic, path, alsa=False, wine_prefix=None):
    """One press on the clock microphone, through the server, or (alsa)
    through ALSA's default device, the pulse plugin on the same daemon, or
    (wine_prefix) the Windows build under Wine."""
    env = dict(mic.env)
    argv = [binary, path]
    if alsa:
        env["PULSE_SERVER"] = "unix:" + os.path.join(mic.dir, "nobody-listens")
    if wine_prefix:
        env.update(wine_env(wine_prefix))
        argv = [WINE, binary, "Z:" + path.replace("/", "\\")]
    watch = bench.SizeWatch(path)
    watch.start()
    spawn = time.monotonic()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             stdin=subprocess.PIPE if wine_prefix else subprocess.DEVNULL)
    lines = bench.LineWatch(child.stderr)
    lines.start()
    held_from = spawn
    while wine_prefix and not lines.lines and child.poll() is None:
        time.sleep(0.001)  # Wine's start-up, up to the tool's first line
    if wine_prefix and lines.lines:
        held_from = lines.lines[0][0]
    bench.sleep_until(held_from + HOLD_S)
    stop = time.monotonic()
    if wine_prefix:
        child.stdin.close()
    else:
        child.send_signal(signal.SIGTERM)
    child.wait()
    lines.join(timeout=1)
    watch.done = True
    watch.join()
    child.stderr.close()
    run = {"exit": child.returncode, "stderr_tail": [l for _, l in lines.lines[-2:]]}
    started = [t for t, l in lines.lines if l.endswith(STARTED)]
    wav = bench.read_wav(path)
    x = wav.pop("samples")
    run["problems"] = wav["problems"]
    grown = [t for t, size in watch.changes if size > (wav.get("header_bytes") or 44)]
    line = started[0] if started else None
    run["line_ms"] = (line - spawn) * 1e3 if line else None
    run["first_write_ms"] = (grown[0] - spawn) * 1e3 if grown else None
    offset = mic.offset_ns(int(stop * 1e9))
    dated = mic.date(x, int(spawn * 1e9), offset) if x is not None and len(x) else None
    if dated:
        run["capture_ms"] = (mic.moment_ns(dated[0], offset) / 1e9 - spawn) * 1e3
        run["leading_zeros_ms"] = dated[2] / 16.0
    return run


def marker_press(binary, mic, path):
    run = bench.run_once({"name": "tavrik-mic", "argv": lambda p: [binary, p], "stop": "SIGTERM"},
                         bench.MARK_HOLD, path, mic, marker=True)
    return {"exit": run["exit"], "problems": run["problems"], "line_ms": run["ready_line_ms"],
            "first_write_ms": run["first_sample_ms"], "capture_ms": run.get("head_ms"),
            "stderr_tail": run["stderr_tail"]}


class FreshRemap:
    """A remap source on a null sink's monitor (module-sine in the sink, a
    low-latency keeper stream as in testmic.sh) in a daemon started afresh
    for each press: its first record stream waits while the lead the sink
    rendered at start-up plays out, half a second or more, as measured
    when a new user tried one. Dated by a mute of the tone placed after the
    late first audio (at 1.8 s of a 2.4 s hold)."""

    mark_at, hold = 1.8, 2.4

    def __init__(self, workdir):
        self.workdir = workdir

    def press(self, binary, path):
        d = tempfile.mkdtemp(dir=self.workdir)
        run_dir = os.path.join(d, "runtime")
        os.makedirs(run_dir)
        env = dict(os.environ, HOME=d, XDG_RUNTIME_DIR=run_dir, XDG_CONFIG_HOME=run_dir)
        env.pop("PULSE_SERVER", None)
        daemon = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no", "--system=no",
             "--exit-idle-time=-1", "--high-priority=no", "--realtime=no", "--log-target=stderr",
             "-L", "module-native-protocol-unix socket=%s/native auth-anonymous=1" % d,
             "-L", "module-null-sink sink_name=null rate=48000",
             "-L", "module-sine sink=null frequency=440",
             "-L", "module-remap-source source_name=mic master=null.monitor",
             "-L", "module-cli-protocol-unix socket=%s/cli" % d],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        client = dict(os.environ, PULSE_SERVER="unix:%s/native" % d)
        keeper = None
        try:
            for _ in range(400):
                if subprocess.run(["pactl", "info"], env=client,
                                  capture_output=True).returncode == 0:
                    break
                time.sleep(0.025)
            subprocess.run(["pactl", "set-default-source", "mic"], env=client, check=True)
            keeper = subprocess.Popen(["pacat", "--playback", "--latency-msec=20", "-d", "null"],
                                      env=client, stdin=open("/dev/zero", "rb"),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      start_new_session=True)
            time.sleep(0.3)
            mic = bench.Microphone(d)
            saved = bench.MARK_AT
            bench.MARK_AT = self.mark_at
            try:
                run = bench.run_once({"name": "tavrik-mic", "argv": lambda p: [binary, p],
                                      "stop": "SIGTERM"}, self.hold, path, mic, marker=True)
            finally:
                bench.MARK_AT = saved
            mic.cli.close()
        finally:
            for proc in (keeper, daemon):
                if proc:
                    os.killpg(proc.pid, signal.SIGTERM)
                    proc.wait()
            shutil.rmtree(d, ignore_errors=True)
        return {"exit": run["exit"], "problems": run["problems"], "line_ms": run["ready_line_ms"],
                "first_write_ms": run["first_sample_ms"], "capture_ms": run.get("head_ms"),
                "stderr_tail": run["stderr_tail"]}


def start_testmic(directory, *options):
    subprocess.run(["bash", TESTMIC, "start", directory, *options, "--cli"], check=True,
                   stdout=subprocess.DEVNULL)


def summarise(runs, labels):
    out = {label: {} for label in labels}
    for label in labels:
        for kind in KINDS:
            mine = [r for r in runs if r["kind"] == kind and r["build"] == label]
            if mine:
                out[label][kind] = summarise_kind(mine)
    return out


def summarise_kind(mine):
    line_after_first = [r["line_ms"] - r["first_write_ms"] for r in mine
                        if r.get("line_ms") is not None and r.get("first_write_ms") is not None]
    kept_after_line = [r["capture_ms"] - r["line_ms"] for r in mine
                       if r.get("line_ms") is not None and r.get("capture_ms") is not None]
    return {"presses": len(mine),
            "first_write_to_line_ms": bench.med_max(line_after_first),
            "line_to_first_kept_ms": bench.med_max(kept_after_line),
            "line_ms": bench.med_max([r.get("line_ms") for r in mine]),
            "first_write_ms": bench.med_max([r.get("first_write_ms") for r in mine]),
            "capture_ms": bench.med_max([r.get("capture_ms") for r in mine]),
            "exits": sorted({r["exit"] for r in mine}),
            "no_line": sum(1 for r in mine if r.get("line_ms") is None)}


def markdown(result):
    m = result["machine"]
    builds = "; ".join("%s: `%s`" % (label, os.path.relpath(path, ROOT)
                                      if path.startswith(ROOT + os.sep) else path)
                       for label, path in result["builds"])
    lines = ["Run on %s, bench at commit %s; builds %s. %d cores, %d interleaved rounds of one "
             "press per microphone and build; load average %.2f before, %.2f after. "
             "Milliseconds after the spawn unless named, median (max)."
             % (m["date"], result["commit"], builds, m["nproc"], result["rounds"],
                result["loadavg"][0], result["loadavg"][1]),
             "",
             "| microphone | build | \"recording started\" | first sample reaches the tool "
             "| first sample captured | first sample → \"recording started\" "
             "| \"recording started\" → first word kept | exits |",
             "|---|---|---|---|---|---|---|---|"]
    names = {"monitor": "monitor (null sink)",
             "alsa": "ALSA (the monitor through the pulse plugin)",
             "remap": "remap source, a fresh daemon's first stream",
             "latent": "latent (ALSA source, 25 ms periods)", "pipewire": "PipeWire (ALSA node)",
             "wine": "Wine's endpoint for the monitor (WASAPI)"}
    for kind in KINDS:
        for label in dict.fromkeys(label for label, _ in result["builds"]):
            s = result["summary"][label].get(kind)
            if s is None:
                continue
            lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                names[kind], label, bench.fmt(s["line_ms"]), bench.fmt(s["first_write_ms"]),
                bench.fmt(s["capture_ms"]), bench.fmt(s["first_write_to_line_ms"]),
                bench.fmt(s["line_to_first_kept_ms"]), ", ".join(map(str, s["exits"]))))
    lines += ["", "first sample → \"recording started\": negative when the line comes before "
              "any audio has reached the tool. \"recording started\" → first word kept: how long "
              "after the line the file's audio begins; positive is speech lost by a user who "
              "starts at the line, negative is audio from before the line kept."]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--label", default="the line at the stream's start",
                        help="what --binary does, for the table")
    parser.add_argument("--variant", action="append", default=[], metavar="LABEL=BINARY",
                        help="another build in the same rounds (e.g. the one before a change)")
    parser.add_argument("--results", default=os.path.join(HERE, "results"))
    parser.add_argument("--readme", default=os.path.join(HERE, "README.md"))
    parser.add_argument("--name", default="start", help="results/NAME.{json,md}")
    parser.add_argument("--windows", action="append", default=[], metavar="[LABEL=]EXE",
                        help="a Windows build for the wine kind (again for another build)")
    parser.add_argument("--wine-prefix", metavar="DIR",
                        help="WINEPREFIX for --windows (made if missing)")
    args = parser.parse_args()
    builds = [(args.label, os.path.abspath(args.binary))] + [
        (v.split("=", 1)[0], os.path.abspath(v.split("=", 1)[1])) for v in args.variant]
    kinds = [k for k in KINDS if k in args.kinds.split(",") and (k != "wine" or args.windows)]
    windows = [(v.split("=", 1)[0] if "=" in v else "Windows build",
                os.path.abspath(v.split("=", 1)[-1])) for v in args.windows]
    builds_of = lambda kind: windows if kind == "wine" else builds
    with tempfile.TemporaryDirectory(prefix="tavrik-start-bench.") as workdir:
        dirs = {k: os.path.join(workdir, k) for k in ("clock", "latent", "pipewire")}
        for d in dirs.values():
            os.makedirs(d)
        mics, presses, started = {}, {}, []
        try:
            if "monitor" in kinds:
                clock = ClockMicrophone(dirs["clock"]).start()
                started.append(clock.stop)
                presses["monitor"] = lambda b, p: clock_press(b, clock, p)
            if "alsa" in kinds or "wine" in kinds:
                if "monitor" not in kinds:
                    clock = ClockMicrophone(dirs["clock"]).start()
                    started.append(clock.stop)
                presses["alsa"] = lambda b, p: clock_press(b, clock, p, alsa=True)
            if "wine" in kinds:
                prefix = os.path.abspath(args.wine_prefix)
                started.append(start_wine(prefix))
                presses["wine"] = lambda b, p: clock_press(b, clock, p, wine_prefix=prefix)
            if "remap" in kinds:
                presses["remap"] = lambda b, p: FreshRemap(workdir).press(b, p)
            if "latent" in kinds:
                start_testmic(dirs["latent"], "--source", "latent")
                started.append(lambda: subprocess.run(["bash", TESTMIC, "stop", dirs["latent"]]))
                mics["latent"] = bench.Microphone(dirs["latent"], "latent")
                presses["latent"] = lambda b, p: marker_press(b, mics["latent"], p)
            if "pipewire" in kinds:
                start_testmic(dirs["pipewire"], "--server", "pipewire")
                started.append(lambda: subprocess.run(["bash", TESTMIC, "stop", dirs["pipewire"]]))
                mics["pipewire"] = bench.PipeWireMicrophone(dirs["pipewire"])
                presses["pipewire"] = lambda b, p: marker_press(b, mics["pipewire"], p)
            path = os.path.join(workdir, "press.wav")
            load_before = os.getloadavg()[0]
            for kind in kinds:  # warm-up, thrown away (the remap source is fresh each time)
                for _, binary in builds_of(kind):
                    presses[kind](binary, path)
            runs = []
            for r in range(args.rounds):
                turns = [(k, b) for k in kinds for b in builds_of(k)]
                for kind, (label, binary) in bench.rotated(turns, r):
                    if os.path.exists(path):
                        os.unlink(path)
                    run = dict(presses[kind](binary, path), kind=kind, build=label, round=r)
                    runs.append(run)
                    print("  %-9s %-12.12s line %6s  first write %6s  captured %6s  exit %s %s" % (
                        kind, label, *("%.1f" % run[k] if run.get(k) is not None else "-"
                                for k in ("line_ms", "first_write_ms", "capture_ms")),
                        run["exit"], "; ".join(run["problems"])), flush=True)
                    try:
                        os.unlink(path)
                    except OSError:
                        pass
        finally:
            for stop in reversed(started):
                stop()
    commit = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    result = {"machine": bench.machine(), "commit": commit, "builds": builds + windows,
              "rounds": args.rounds, "loadavg": [load_before, os.getloadavg()[0]], "runs": runs,
              "summary": summarise(runs, [label for label, _ in builds + windows])}
    os.makedirs(args.results, exist_ok=True)
    with open(os.path.join(args.results, args.name + ".json"), "w") as f:
        json.dump(result, f, indent=1)
    md = markdown(result)
    with open(os.path.join(args.results, args.name + ".md"), "w") as f:
        f.write("# When \"recording started\" comes\n\n" + md + "\n")
    if args.readme and os.path.exists(args.readme):
        bench.update_readme(args.readme, md, args.results, "bench-" + args.name)
    print("\n" + md)


if __name__ == "__main__":
    sys.exit(main())
