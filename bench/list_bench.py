#!/usr/bin/python3
"""How long the device listing takes: `tavrik-mic --list-devices` beside
`pactl list short sources`, spawn to exit, on one private PulseAudio daemon
with four sources (two microphones that are not monitors, and the two sink
monitors under them), interleaved, in the same run.

    /usr/bin/python3 bench/list_bench.py --binary build-bench/tavrik-mic [--runs 20]

A build without the option (the binary does not hold the text
"--list-devices") is skipped with a note: run without it, the tool would
take the operand for an output path and record.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def start_daemon(d):
    run_dir = os.path.join(d, "runtime")
    os.makedirs(run_dir)
    env = dict(os.environ, HOME=d, XDG_RUNTIME_DIR=run_dir, XDG_CONFIG_HOME=run_dir)
    env.pop("PULSE_SERVER", None)
    modules = ["module-native-protocol-unix socket=%s/native auth-anonymous=1" % d]
    for name, hz in (("one", 440), ("two", 660)):
        modules += ["module-null-sink sink_name=%s rate=48000" % name,
                    "module-sine sink=%s frequency=%d" % (name, hz),
                    "module-remap-source source_name=mic-%s master=%s.monitor "
                    "source_properties=device.description=Microphone-%s" % (name, name, name)]
    argv = ["pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no", "--system=no",
            "--exit-idle-time=-1", "--high-priority=no", "--realtime=no", "--log-target=stderr"]
    for m in modules:
        argv += ["-L", m]
    daemon = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    client = dict(os.environ, PULSE_SERVER="unix:%s/native" % d)
    for _ in range(400):
        if subprocess.run(["pactl", "info"], env=client, capture_output=True).returncode == 0:
            break
        time.sleep(0.025)
    subprocess.run(["pactl", "set-default-source", "mic-one"], env=client, check=True)
    return daemon, client


def timed(argv, env, cwd):
    began = time.monotonic()
    proc = subprocess.run(argv, env=env, cwd=cwd, capture_output=True, timeout=30)
    took = (time.monotonic() - began) * 1e3
    return {"ms": took, "exit": proc.returncode,
            "lines": len(proc.stdout.decode(errors="replace").splitlines()),
            "stderr": proc.stderr.decode(errors="replace").strip().splitlines()[-2:]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--results", default=os.path.join(HERE, "results"))
    parser.add_argument("--readme", default=os.path.join(HERE, "README.md"))
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    commit = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    with open(binary, "rb") as f:
        has_option = b"--list-devices" in f.read()
    result = {"machine": bench.machine(), "commit": commit, "binary": binary}
    if not has_option:
        result["skip"] = "this build has no --list-devices"
        md = ("Not measured (%s, commit %s): this build of the tool has no `--list-devices`; "
              "run `bench/list_bench.py` again on a build that has it."
              % (result["machine"]["date"], commit))
    else:
        with tempfile.TemporaryDirectory(prefix="tavrik-list-bench.") as d:
            daemon, env = start_daemon(d)
            try:
                commands = {"tavrik-mic --list-devices": [binary, "--list-devices"],
                            "pactl list short sources": ["pactl", "list", "short", "sources"]}
                for argv in commands.values():  # warm-up, thrown away
                    timed(argv, env, d)
                load_before = os.getloadavg()[0]
                runs = []
                for r in range(args.runs):
                    for name, argv in bench.rotated(list(commands.items()), r):
                        runs.append(dict(timed(argv, env, d), command=name, round=r))
                result["loadavg"] = [load_before, os.getloadavg()[0]]
            finally:
                daemon.terminate()
                daemon.wait()
        result["runs"] = runs
        summary = {}
        for name in commands:
            mine = [r for r in runs if r["command"] == name]
            summary[name] = {"ms": bench.med_max([r["ms"] for r in mine]),
                             "exits": sorted({r["exit"] for r in mine}),
                             "lines": sorted({r["lines"] for r in mine})}
        result["summary"] = summary
        tool, peer = summary["tavrik-mic --list-devices"], summary["pactl list short sources"]
        ratio = tool["ms"]["median"] / peer["ms"]["median"]
        md = "\n".join([
            "Run on %s, commit %s: %d runs of each, interleaved, on a private PulseAudio daemon "
            "with four sources; load average %.2f before, %.2f after. Spawn to exit, "
            "milliseconds, median (max)." % (result["machine"]["date"], commit, args.runs,
                                               *result["loadavg"]),
            "",
            "| command | time | exit statuses | lines on stdout |",
            "|---|---|---|---|",
            *["| `%s` | %s | %s | %s |" % (name, bench.fmt(s["ms"], 1),
                                             ", ".join(map(str, s["exits"])),
                                             ", ".join(map(str, s["lines"])))
              for name, s in summary.items()],
            "",
            "The tool's listing took %.2f× pactl's time (medians, same run)." % ratio])
    os.makedirs(args.results, exist_ok=True)
    with open(os.path.join(args.results, "list-devices.json"), "w") as f:
        json.dump(result, f, indent=1)
    with open(os.path.join(args.results, "list-devices.md"), "w") as f:
        f.write("# The device listing's time\n\n" + md + "\n")
    if args.readme and os.path.exists(args.readme):
        bench.update_readme(args.readme, md, args.results, "bench-list-devices")
    print(md)


if __name__ == "__main__":
    sys.exit(main())
