#!/usr/bin/python3
"""Benchmarks tavrik-mic against the recorders people use instead.

Every recorder records the same virtual microphone (a private PulseAudio
daemon playing a 440 Hz tone, see tests/support/testmic.sh) into a 16 kHz
mono s16le WAV file and is stopped by a signal after a fixed hold. The
harness measures from outside, as the editor extension sees it:

  deficit      wall time spawn -> stop signal, minus the audio in the file
  head / tail  the deficit split in two: the tone is muted for 100 ms at a
               known moment, and where that gap lands in the file dates the
               file's first sample (head); the rest is lost at the end (tail)
  first sample spawn -> the file is larger than its header (polled every ms)
  stop         stop signal -> the process has exited (wait4 returns)
  CPU          user+sys from the child's rusage, per 10 s of wall time
  peak RSS     VmHWM from the child's own /proc/PID/status, read around the
               stop signal (ru_maxrss would report the harness's own peak)
  valid        RIFF and data sizes match the file, format as asked, 440 Hz
  glitches     breaks in the sine recurrence x[n] = 2cos(w)x[n-1] - x[n-2]

With --alsa, tavrik-mic and arecord also record ALSA's `default` device
with no sound server for the tool to find: the same microphone reached
through the pulse ALSA plugin (testmic.sh alsa-config), in a table of its
own.

With --mic-kind pipewire, --mic is the private PipeWire daemon of
tests/support/testmic.sh (--server pipewire): a sound card as PipeWire
drives one, which pw-record records natively and the others through
pipewire-pulse, reported in tables of their own.

Prints the tables and writes JSON, Markdown and a PNG chart. Never fails
because a recorder is slow: the figures are the output.
"""

import argparse
import datetime
import json
import os
import platform as host
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

RATE = 16000
TONE_HZ = 440.0
SKIP_SAMPLES = RATE // 100  # the server's resampler settles in the first 10 ms
MARK_AT = 0.5  # marker runs: the tone is muted 0.5 s after spawn ...
MARK_LEN = 0.1  # ... for 100 ms
MARK_HOLD = 1.2  # ... and the recorder is stopped 1.2 s after spawn
WAV_HEADER_MIN = 44


# --- The recorders ---------------------------------------------------------

def recorders(binary, variants=()):
    """Each recorder: how to start it for 16 kHz mono s16le WAV at `path`,
    and the signal that stops it cleanly. `variants` are other builds of
    the tool (label, binary), to compare a change within one run."""
    wav16 = ["--rate=16000", "--channels=1", "--format=s16le", "--file-format=wav"]
    mine = [{"name": "tavrik-mic", "argv": lambda p: [binary, p], "stop": "SIGTERM"}]
    for label, path in variants:
        mine.append({"name": label, "argv": lambda p, b=path: [b, p], "stop": "SIGTERM"})
    return mine + [
        {"name": "parecord", "argv": lambda p: ["parecord", *wav16, p], "stop": "SIGTERM"},
        {"name": "parecord 20ms",
         "argv": lambda p: ["parecord", "--latency-msec=20", *wav16, p], "stop": "SIGTERM"},
        {"name": "arecord -D pulse",
         "argv": lambda p: ["arecord", "-q", "-D", "pulse", "-f", "S16_LE", "-r", "16000",
                            "-c", "1", "-t", "wav", p], "stop": "SIGTERM"},
        {"name": "sox rec",
         "argv": lambda p: ["rec", "-q", "-c", "1", "-r", "16000", "-b", "16",
                            "-e", "signed-integer", p],
         "env": {"AUDIODRIVER": "pulseaudio"}, "stop": "SIGTERM"},
        {"name": "ffmpeg -f pulse",
         "argv": lambda p: ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                            "-f", "pulse", "-sample_rate", "16000", "-channels", "1",
                            "-i", "default", "-c:a", "pcm_s16le", "-y", p], "stop": "SIGTERM"},
    ]


def latent_recorders(binary, variants=()):
    """The recorders of the latent microphone's table: the tool and the
    PulseAudio peers that record a sound card the same way."""
    wav16 = ["--rate=16000", "--channels=1", "--format=s16le", "--file-format=wav"]
    keep = ("tavrik-mic", "parecord", "arecord -D pulse") + tuple(label for label, _ in variants)
    return [r for r in recorders(binary, variants) if r["name"] in keep] + [
        {"name": "parecord 10ms",
         "argv": lambda p: ["parecord", "--latency-msec=10", *wav16, p], "stop": "SIGTERM"},
    ]


def pipewire_recorders(binary, variants=()):
    """The recorders of the PipeWire section: pw-record natively, and the
    tool and the PulseAudio peers through pipewire-pulse, as on a desktop."""
    wav16 = ["--rate=16000", "--channels=1", "--format=s16le", "--file-format=wav"]
    by_name = {r["name"]: r for r in recorders(binary, variants)}
    mine = [by_name["tavrik-mic"]] + [by_name[label] for label, _ in variants]
    return mine + [
        {"name": "pw-record",
         "argv": lambda p: ["pw-record", "--rate=16000", "--channels=1", "--format=s16", p],
         "stop": "SIGTERM"},
        by_name["parecord"],
        {"name": "parecord 10ms",
         "argv": lambda p: ["parecord", "--latency-msec=10", *wav16, p], "stop": "SIGTERM"},
        {"name": "parecord 40ms",
         "argv": lambda p: ["parecord", "--latency-msec=40", *wav16, p], "stop": "SIGTERM"},
        by_name["arecord -D pulse"],
        by_name["ffmpeg -f pulse"],
    ]


def alsa_recorders(binary, mic_dir):
    """The ALSA-only section: the tool's own server lookup finds nothing, so
    it records ALSA's `default` device, as arecord does; that device is the
    same microphone through the pulse ALSA plugin (testmic.sh alsa-config)."""
    env = {"HOME": os.path.join(mic_dir, "alsa-home"),
           "PULSE_SERVER": "unix:" + os.path.join(mic_dir, "no-server")}
    shown = {"HOME": "DIR/alsa-home", "PULSE_SERVER": "unix:DIR/no-server"}
    # The tool through the server, in the same rounds: how loaded the machine
    # was, for this table read on its own.
    return [
        {"name": "tavrik-mic (PulseAudio)", "argv": lambda p: [binary, p],
         "env_shown": {"PULSE_SERVER": "unix:DIR/native"}, "stop": "SIGTERM"},
        {"name": "tavrik-mic (ALSA)", "argv": lambda p: [binary, p], "env": env,
         "env_shown": shown, "stop": "SIGTERM"},
        {"name": "arecord -D default",
         "argv": lambda p: ["arecord", "-q", "-D", "default", "-f", "S16_LE", "-r", "16000",
                            "-c", "1", "-t", "wav", p], "env": env, "env_shown": shown,
         "stop": "SIGTERM"},
    ]


# --- The microphone's controls ---------------------------------------------

class Microphone:
    """The private daemon of testmic.sh: its socket for clients and its
    command line (--cli) for muting the tone at a known moment."""

    def __init__(self, directory, kind="monitor"):
        self.env = dict(os.environ, PULSE_SERVER="unix:" + os.path.join(directory, "native"))
        # The latent microphone's tone plays in its upstream daemon (testmic.sh
        # --source latent); DIR/cli leads there.
        tone_dir = os.path.join(directory, "upstream") if kind == "latent" else directory
        self.tone_env = dict(os.environ, PULSE_SERVER="unix:" + os.path.join(tone_dir, "native"))
        self.cli = socket.socket(socket.AF_UNIX)
        self.cli.connect(os.path.join(directory, "cli"))
        self.tone_input = self._tone_input()

    def _tone_input(self):
        out = subprocess.run(["pactl", "-f", "json", "list", "short", "sink-inputs"],
                             env=self.tone_env, capture_output=True, text=True, check=True).stdout
        for entry in json.loads(out):
            if entry.get("driver") == "module-sine.c":
                return entry["index"]
        raise SystemExit("bench: the test microphone has no tone (module-sine)")

    def mute(self, on):
        """Mutes or unmutes the tone; returns the moment the command left."""
        line = "set-sink-input-mute %d %d\n" % (self.tone_input, 1 if on else 0)
        self.cli.sendall(line.encode())
        return time.monotonic()


class PipeWireMicrophone(Microphone):
    """The private PipeWire daemon of testmic.sh --server pipewire --cli:
    PipeWire clients reach it through its runtime directory, PulseAudio
    clients through pipewire-pulse. Its ALSA source reads the tone of an
    upstream PulseAudio daemon, muted there as on the latent microphone."""

    def __init__(self, directory):
        super().__init__(directory, "latent")
        self.env["PIPEWIRE_RUNTIME_DIR"] = os.path.join(directory, "runtime")
        self.env.pop("PIPEWIRE_REMOTE", None)


# --- One run -----------------------------------------------------------------

def vm_hwm_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class SizeWatch(threading.Thread):
    """Polls the file's size about every millisecond; keeps each change."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path, self.changes, self.done = path, [], False

    def run(self):
        last = -1
        while not self.done:
            try:
                size = os.stat(self.path).st_size
            except OSError:
                size = -1
            if size != last:
                self.changes.append((time.monotonic(), size))
                last = size
            time.sleep(0.001)


class LineWatch(threading.Thread):
    """Timestamps each line the child writes on stderr."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream, self.lines = stream, []

    def run(self):
        for line in self.stream:
            self.lines.append((time.monotonic(), line.decode(errors="replace").rstrip("\n")))


def run_once(recorder, hold, path, mic, marker=False):
    env = dict(mic.env, **recorder.get("env", {}))
    watch = SizeWatch(path)
    watch.start()
    spawn = time.monotonic()
    # A Windows parent stops the tool by closing its stdin (a pipe).
    by_stdin = recorder["stop"] == "stdin"
    child = subprocess.Popen(recorder["argv"](path), env=env,
                             stdin=subprocess.PIPE if by_stdin else subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    lines = LineWatch(child.stderr)
    lines.start()
    # A recorder with a start-up of its own to leave out (Wine's) is held
    # from its first line, which the tool writes before anything else.
    start = spawn
    if recorder.get("hold_from_first_line"):
        while not lines.lines and child.poll() is None and time.monotonic() < spawn + 30:
            time.sleep(0.001)
        start = lines.lines[0][0] if lines.lines else time.monotonic()
    marks = None
    if marker:
        sleep_until(start + MARK_AT)
        muted = mic.mute(True)
        sleep_until(muted + MARK_LEN)
        marks = (muted - spawn, mic.mute(False) - spawn)
    sleep_until(start + hold)
    hwm = [vm_hwm_kib(child.pid)]
    stop_sent = time.monotonic()
    if by_stdin:
        child.stdin.close()
    else:
        child.send_signal(getattr(signal, recorder["stop"]))
    hwm.append(vm_hwm_kib(child.pid))  # the peak so far, should the stop raise it
    _, status, usage = os.wait4(child.pid, 0)
    exited = time.monotonic()
    child.returncode = os.waitstatus_to_exitcode(status)
    lines.join(timeout=1)
    watch.done = True
    watch.join()
    child.stderr.close()

    run = {"recorder": recorder["name"], "hold": hold, "marker": marker,
           "signal": recorder["stop"], "exit": child.returncode,
           "wall_s": stop_sent - spawn, "held_s": stop_sent - start, "stop_ms": (exited - stop_sent) * 1e3,
           "cpu_s": usage.ru_utime + usage.ru_stime,
           "cpu_per_10s": (usage.ru_utime + usage.ru_stime) / (exited - spawn) * 10,
           "peak_rss_mib": max((k for k in hwm if k), default=0) / 1024 or None}
    started = [t for t, line in lines.lines if line.endswith("recording started")]
    run["ready_line_ms"] = (started[0] - spawn) * 1e3 if started else None
    run["first_line_ms"] = (lines.lines[0][0] - spawn) * 1e3 if lines.lines else None
    run["stderr_tail"] = [line for _, line in lines.lines[-2:]]
    run.update(analyse(path, spawn, watch.changes, marks))
    try:
        os.unlink(path)
    except OSError:
        pass
    return run


def sleep_until(moment):
    left = moment - time.monotonic()
    if left > 0:
        time.sleep(left)


# --- What the file holds -----------------------------------------------------

def read_wav(path):
    """The file's chunks as the format defines them; `problems` lists every
    way the header disagrees with the file or with the format asked for."""
    info = {"problems": []}
    try:
        with open(path, "rb") as f:
            blob = f.read()
    except OSError as error:
        return dict(info, problems=["no file: %s" % error.strerror], samples=None)
    info["file_bytes"] = len(blob)
    if len(blob) < 12 or blob[:4] != b"RIFF" or blob[8:12] != b"WAVE":
        return dict(info, problems=["not a RIFF/WAVE file"], samples=None)
    if struct.unpack_from("<I", blob, 4)[0] != len(blob) - 8:
        info["problems"].append("RIFF size %d != file size - 8 (%d)"
                                % (struct.unpack_from("<I", blob, 4)[0], len(blob) - 8))
    offset, fmt, data = 12, None, None
    while offset + 8 <= len(blob):
        tag, size = blob[offset:offset + 4], struct.unpack_from("<I", blob, offset + 4)[0]
        if tag == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", blob, offset + 8)
        elif tag == b"data":
            data = (offset + 8, size)
            break
        offset += 8 + size + (size & 1)
    if fmt is None or data is None:
        return dict(info, problems=info["problems"] + ["no fmt or data chunk"], samples=None)
    tag, channels, rate, _, align, bits = fmt
    if (tag, channels, rate, align, bits) != (1, 1, RATE, 2, 16):
        info["problems"].append("format tag=%d channels=%d rate=%d bits=%d, not PCM s16 mono 16 kHz"
                                % (tag, channels, rate, bits))
    start, declared = data
    present = len(blob) - start
    if declared != present:
        info["problems"].append("data size %d != %d bytes present" % (declared, present))
    info["header_bytes"] = start
    info["samples"] = np.frombuffer(blob[start:start + present - present % 2], dtype="<i2")
    return info


def tone_frequency(x):
    if len(x) < RATE // 20:
        return None
    window = x * np.hanning(len(x))
    n = max(len(x), 1 << 16)
    spectrum = np.abs(np.fft.rfft(window, n))
    k = int(np.argmax(spectrum[1:])) + 1
    if 0 < k < len(spectrum) - 1:  # parabolic refinement of the peak
        a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-9)
        k += 0.5 * (a - c) / (a - 2 * b + c)
    return k * RATE / n


def glitches(x):
    """Breaks in the sine: samples the recurrence does not predict. A jump,
    a dropped or repeated block and a hole all leave a large residual at
    their edges; neighbours within 2 ms count as one glitch."""
    x = x.astype(np.float64)
    amplitude = np.percentile(np.abs(x), 99.5)
    # PipeWire recorders may begin with a quantum or two of zeros before the
    # tone: the onset is the head's business, not a break.
    loud = np.flatnonzero(np.abs(x) > 0.1 * amplitude)
    x = x[(loud[0] if len(loud) else 0) + SKIP_SAMPLES:]
    if len(x) < 3:
        return 0
    residual = x[2:] - 2 * np.cos(2 * np.pi * TONE_HZ / RATE) * x[1:-1] + x[:-2]
    bad = np.flatnonzero(np.abs(residual) > max(64.0, 0.02 * amplitude))
    if len(bad) == 0:
        return 0
    return int(1 + np.count_nonzero(np.diff(bad) > RATE // 500))


def marker_gap(x):
    """First and last sample of the 100 ms of silence, or None."""
    quiet = np.abs(x.astype(np.int32)) < 200
    edges = np.diff(np.concatenate(([0], quiet.view(np.int8), [0])))
    starts, ends = np.flatnonzero(edges == 1), np.flatnonzero(edges == -1)
    if len(starts) == 0:
        return None
    longest = int(np.argmax(ends - starts))
    if not 0.05 * RATE <= ends[longest] - starts[longest] <= 0.2 * RATE:
        return None
    return int(starts[longest]), int(ends[longest])


def analyse(path, spawn, size_changes, marks):
    wav = read_wav(path)
    x = wav.pop("samples")
    out = {"problems": wav["problems"], "file_bytes": wav.get("file_bytes"),
           "header_bytes": wav.get("header_bytes")}
    if x is None:
        out.update(audio_s=0.0, first_sample_ms=None, tone_hz=None, glitches=None)
        return out
    out["audio_s"] = len(x) / RATE
    header = wav["header_bytes"]
    first = [t for t, size in size_changes if size > header]
    out["first_sample_ms"] = (first[0] - spawn) * 1e3 if first else None
    if marks is None:
        out["tone_hz"] = tone_frequency(x[SKIP_SAMPLES:].astype(np.float64))
        out["glitches"] = glitches(x) if len(x) > SKIP_SAMPLES else None
    else:
        gap = marker_gap(x)
        if gap is not None:
            # The file's sample i was captured at head + i/RATE after spawn;
            # each edge of the gap gives one estimate.
            heads = (marks[0] - gap[0] / RATE, marks[1] - gap[1] / RATE)
            out["head_ms"] = statistics.mean(heads) * 1e3
        out["tone_hz"] = tone_frequency(x[SKIP_SAMPLES:gap[0] if gap else None].astype(np.float64))
        out["glitches"] = None
    if out["tone_hz"] is not None and abs(out["tone_hz"] - TONE_HZ) > 3:
        out["problems"].append("tone at %.1f Hz, not %g" % (out["tone_hz"], TONE_HZ))
    return out


# --- The schedule --------------------------------------------------------------

def plan(quick):
    if quick:
        return {"idle": {"rounds": 2, "holds": [0.3, 1.0, 3.0], "long_rounds": 0},
                "load": {"rounds": 1, "holds": [1.0], "long_rounds": 0}}
    return {"idle": {"rounds": 5, "holds": [0.3, 1.0, 3.0], "long_rounds": 3},
            "load": {"rounds": 4, "holds": [0.3, 1.0, 3.0], "long_rounds": 0}}


def rotated(items, by):
    by %= len(items)
    return items[by:] + items[:by]


def run_condition(name, spec, recs, mic, workdir, log):
    runs = []
    for r in range(spec["rounds"] if recs else 0):
        kinds = [(h, False) for h in spec["holds"]] + [(MARK_HOLD, True)] * spec.get("markers", 1)
        if r < spec["long_rounds"]:
            kinds.append((10.0, False))
        for hold, marker in rotated(kinds, r):
            for rec in rotated(recs, r):
                time.sleep(spec.get("pause_s", 0))
                path = os.path.join(workdir, "run.wav")
                run = run_once(rec, hold, path, mic, marker)
                run.update(condition=name, round=r)
                runs.append(run)
                log(run)
    return runs


class Load:
    """stress-ng keeping both cores busy, in its own process group."""

    def __enter__(self):
        self.proc = subprocess.Popen(["stress-ng", "--cpu", str(os.cpu_count() or 2), "--quiet"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        time.sleep(1)  # its workers are up and spinning
        return self

    def __exit__(self, *exc):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait()


def self_check(mic):
    """A 1 s parec recording must get data within 200 ms and hear the tone;
    otherwise the microphone still plays out an old lead and every recorder
    would seem to lose a second at the start."""
    for attempt in range(20):
        spawn = time.monotonic()
        child = subprocess.Popen(["parec", "--raw", "--rate=16000", "--channels=1",
                                  "--format=s16le"], env=mic.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        chunks, first = [], [None]

        def read():
            for chunk in iter(lambda: child.stdout.read1(4096), b""):
                first[0] = first[0] or time.monotonic()
                chunks.append(chunk)
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        sleep_until(spawn + 1.0)
        child.terminate()
        child.wait()
        reader.join(timeout=1)
        x = np.frombuffer(b"".join(chunks)[:len(b"".join(chunks)) // 2 * 2], dtype="<i2")
        hz = tone_frequency(x[SKIP_SAMPLES:].astype(np.float64))
        first_ms = (first[0] - spawn) * 1e3 if first[0] else None
        if first_ms is not None and first_ms <= 200 and hz and abs(hz - TONE_HZ) < 3:
            return {"first_data_ms": first_ms, "tone_hz": hz, "attempts": attempt + 1}
        time.sleep(0.25)
    raise SystemExit("bench: the test microphone fails its self-check (first data %s ms, tone %s Hz)"
                     % (first_ms, hz))


def pipewire_self_check(mic, workdir):
    """A 1 s pw-record recording must hold most of a second of the tone."""
    path = os.path.join(workdir, "check.wav")
    for attempt in range(10):
        run = run_once({"name": "check", "argv": lambda p: ["pw-record", "--rate=16000",
                        "--channels=1", "--format=s16", p], "stop": "SIGTERM"}, 1.0, path, mic)
        if run["audio_s"] >= 0.8 and run["tone_hz"] and abs(run["tone_hz"] - TONE_HZ) < 3:
            return {"audio_s": run["audio_s"], "tone_hz": run["tone_hz"],
                    "attempts": attempt + 1}
        time.sleep(0.25)
    raise SystemExit("bench: the PipeWire microphone fails its self-check (%.2f s of audio, "
                     "tone %s Hz)" % (run["audio_s"], run["tone_hz"]))


def graph_quantum(rec, mic, workdir):
    """The smallest quantum (frames at 48 kHz) the graph ran while `rec`
    recorded, from pw-profiler's per-cycle log (its 4th column is the
    cycle's quantum in microseconds). The profile starts 0.6 s into the
    recording and ends before the stop: the graph takes a moment to settle
    on a new quantum after a client comes or goes."""
    log = os.path.join(workdir, "profiler.log")
    path = os.path.join(workdir, "quantum.wav")
    child = subprocess.Popen(rec["argv"](path), env=dict(mic.env, **rec.get("env", {})),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    time.sleep(0.6)
    # cwd: pw-profiler leaves its plot scripts where it runs.
    profiler = subprocess.Popen(["pw-profiler", "-o", log], env=mic.env, cwd=workdir,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    profiler.send_signal(signal.SIGINT)
    profiler.wait()
    child.send_signal(getattr(signal, rec["stop"]))
    child.wait()
    with open(log) as f:
        quanta = [int(line.split()[3]) for line in f if len(line.split()) > 3]
    os.unlink(log)
    return round(min(quanta) * 48000 / 1e6) if quanta else None


# --- Summaries -------------------------------------------------------------------

def med_max(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "max": max(values), "n": len(values)}


def summarise(runs, names):
    summary = {}
    for condition in sorted({r["condition"] for r in runs}):
        summary[condition] = {}
        for name in names:
            mine = [r for r in runs if r["condition"] == condition and r["recorder"] == name]
            if not mine:
                continue
            plain = [r for r in mine if not r["marker"]]
            marked = [r for r in mine if r["marker"]]
            holds = sorted({r["hold"] for r in plain})
            longest = max(holds) if holds else None
            s = {"deficit_ms": {str(h): med_max([(r["wall_s"] - r["audio_s"]) * 1e3
                                                 for r in plain if r["hold"] == h])
                                for h in holds},
                 "head_ms": med_max([r.get("head_ms") for r in marked]),
                 "tail_ms": med_max([(r["wall_s"] - r["audio_s"]) * 1e3 - r["head_ms"]
                                     for r in marked if r.get("head_ms") is not None]),
                 "first_sample_ms": med_max([r["first_sample_ms"] for r in mine]),
                 "ready_line_ms": med_max([r["ready_line_ms"] for r in mine]),
                 "stop_ms": med_max([r["stop_ms"] for r in mine]),
                 "cpu_per_10s": med_max([r["cpu_per_10s"] for r in plain if r["hold"] == longest]),
                 "cpu_hold_s": longest,
                 "peak_rss_mib": med_max([r["peak_rss_mib"] for r in mine]),
                 "runs": len(mine),
                 "invalid_runs": sum(1 for r in mine if r["problems"]),
                 "problems": sorted({p.split(" (")[0] for r in mine for p in r["problems"]}),
                 "glitches": sum(r["glitches"] or 0 for r in plain),
                 "glitch_runs": sum(1 for r in plain if r["glitches"]),
                 "marker_runs": len(marked),
                 "unmarked_runs": sum(1 for r in marked if r.get("head_ms") is None),
                 "exits": sorted({r["exit"] for r in mine}),
                 "signal": mine[0]["signal"]}
            summary[condition][name] = s
    return summary


def fmt(stat, digits=0):
    if stat is None:
        return "–"
    return "%.*f (%.*f)" % (digits, stat["median"], digits, stat["max"])


def table(summary, condition, holds, title):
    rows = summary.get(condition, {})
    if not rows:
        return ""
    head = (["recorder"] + ["deficit %gs" % h for h in holds]
            + ["head", "tail", "first sample", "stop"]
            + (["CPU s/10s", "peak RSS MiB"] if not condition.endswith("load") else [])
            + ["valid", "glitches"])
    lines = ["**%s** — milliseconds unless named; median (max)" % title, "",
             "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for name, s in rows.items():
        cells = [name] + [fmt(s["deficit_ms"].get(str(h))) for h in holds]
        cells += [fmt(s["head_ms"]), fmt(s["tail_ms"]), fmt(s["first_sample_ms"]),
                  fmt(s["stop_ms"], 1)]
        if not condition.endswith("load"):
            cells += [fmt(s["cpu_per_10s"], 3), fmt(s["peak_rss_mib"], 1)]
        cells.append("%d/%d" % (s["runs"] - s["invalid_runs"], s["runs"]))
        cells.append("%d in %d runs" % (s["glitches"], s["glitch_runs"]) if s["glitches"] else "0")
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def exits_table(summary, recs, condition="idle"):
    lines = ["| recorder | command | stopped by | exit status |", "|---|---|---|---|"]
    idle = summary.get(condition, {})
    for rec in recs:
        s = idle.get(rec["name"])
        if s is None:
            continue
        argv = rec["argv"]("OUT.wav")
        argv[0] = os.path.basename(argv[0])
        env = " ".join("%s=%s" % kv for kv in rec.get("env_shown", rec.get("env", {})).items())
        cmd = (env + " " if env else "") + " ".join(argv)
        lines.append("| %s | `%s` | %s | %s |" % (rec["name"], cmd, s["signal"],
                                                   ", ".join(map(str, s["exits"]))))
    return "\n".join(lines) + "\n"


def targets(summary):
    """tavrik-mic against the goals it is held to, each with its figures."""
    idle, load = summary.get("idle", {}), summary.get("load", {})
    me, pa = idle.get("tavrik-mic"), idle.get("parecord")
    if not me or not pa:
        return []
    checks = []

    def check(what, ok, detail):
        checks.append({"target": what, "met": bool(ok), "detail": detail})

    for hold, stat in me["deficit_ms"].items():
        ref = pa["deficit_ms"].get(hold)
        check("deficit at %ss <= 10 ms and <= parecord's" % hold,
              stat and stat["median"] <= 10 and ref and stat["median"] <= ref["median"],
              "%s vs parecord %s" % (fmt(stat), fmt(ref)))
    check("tail <= 5 ms", me["tail_ms"] and me["tail_ms"]["median"] <= 5, fmt(me["tail_ms"]))
    check("first sample <= parecord's",
          me["first_sample_ms"] and pa["first_sample_ms"]
          and me["first_sample_ms"]["median"] <= pa["first_sample_ms"]["median"],
          "%s vs parecord %s" % (fmt(me["first_sample_ms"]), fmt(pa["first_sample_ms"])))
    check("stop latency <= 20 ms", me["stop_ms"] and me["stop_ms"]["median"] <= 20,
          fmt(me["stop_ms"], 1))
    for key, label in (("cpu_per_10s", "CPU per 10 s"), ("peak_rss_mib", "peak RSS")):
        check("%s <= parecord's" % label,
              me[key] and pa[key] and me[key]["median"] <= pa[key]["median"],
              "%s vs parecord %s" % (fmt(me[key], 3), fmt(pa[key], 3)))
    lm = load.get("tavrik-mic")
    if lm:
        worst = max((s["median"] for s in lm["deficit_ms"].values() if s), default=None)
        check("both cores busy: deficit <= 20 ms", worst is not None and worst <= 20,
              ", ".join("%ss %s" % (h, fmt(s)) for h, s in lm["deficit_ms"].items()))
        check("both cores busy: no glitch", lm["glitches"] == 0,
              "%d glitches, in %d of %d runs checked"
              % (lm["glitches"], lm["glitch_runs"], lm["runs"] - lm["marker_runs"]))
    return checks


def alsa_targets(summary):
    """The ALSA path against its goals: a deficit of at most 20 ms and below arecord's."""
    alsa = summary.get("alsa", {})
    me, ar = alsa.get("tavrik-mic (ALSA)"), alsa.get("arecord -D default")
    if not me or not ar:
        return []
    checks = []
    for hold, stat in me["deficit_ms"].items():
        ref = ar["deficit_ms"].get(hold)
        checks.append({"target": "deficit at %ss <= 20 ms and < arecord's" % hold,
                       "met": bool(stat and stat["median"] <= 20 and ref
                                   and stat["median"] < ref["median"]),
                       "detail": "%s vs arecord %s" % (fmt(stat), fmt(ref))})
    return checks


def alsa_markdown(result, alsa_recs):
    spec = result["plan"]["alsa"]
    holds = spec["holds"] + ([10.0] if spec["long_rounds"] else [])
    m = result["machine"]
    parts = ["Run on %s: %d cores (%s), Linux %s; 1-minute load average %.1f before and %.1f "
             "after (other work on the machine). Only comparisons within the same run hold."
             % ((m["date"], m["nproc"], m["cpu"], m["kernel"]) + tuple(result["alsa_loadavg"])),
             "",
             table(result["summary"], "alsa", holds,
                   "ALSA only: no sound server for the tool, ALSA's default device, "
                   "no load added"),
             "The same virtual microphone as above, reached through ALSA's `default` device "
             "(the pulse ALSA plugin with an explicit server, tests/support/testmic.sh "
             "alsa-config) while the tool's own server lookup finds none, so it records "
             "through alsa-lib; tavrik-mic (PulseAudio) is the tool through the server in the "
             "same rounds, for reference. %d rounds, no load added, run after the tables "
             "above (when run with them).\n" % spec["rounds"],
             exits_table(result["summary"], alsa_recs, "alsa")]
    if result.get("alsa_targets"):
        parts.append("The ALSA path against its targets (medians):\n")
        for c in result["alsa_targets"]:
            parts.append("- %s %s: %s" % ("met" if c["met"] else "**missed**", c["target"],
                                          c["detail"]))
        parts.append("")
    return "\n".join(parts)


# --- Outputs ---------------------------------------------------------------------

def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": host.release(),
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")}


def markdown(result, recs):
    m = result["machine"]
    holds_idle = result["plan"]["idle"]["holds"] + ([10.0] if result["plan"]["idle"]["long_rounds"] else [])
    holds_load = result["plan"]["load"]["holds"]
    parts = [
        "Run on %s: %d cores (%s), Linux %s; %d rounds idle, %d with both cores busy "
        "(`stress-ng --cpu %d`). Figures on this shared 2-core machine are noisy: only "
        "comparisons within the same run hold, not the absolute times."
        % (m["date"], m["nproc"], m["cpu"], m["kernel"], result["plan"]["idle"]["rounds"],
           result["plan"]["load"]["rounds"], m["nproc"]),
        "",
        table(result["summary"], "idle", holds_idle, "Idle machine"),
        table(result["summary"], "load", holds_load, "Both cores busy"),
        exits_table(result["summary"], recs),
    ]
    if result["targets"]:
        parts.append("tavrik-mic against its targets (idle medians unless said):\n")
        for c in result["targets"]:
            parts.append("- %s %s: %s" % ("met" if c["met"] else "**missed**", c["target"],
                                          c["detail"]))
        parts.append("")
    ready = result["summary"].get("idle", {}).get("tavrik-mic", {}).get("ready_line_ms")
    if ready:
        parts.append("tavrik-mic writes \"recording started\" %s ms after spawn (median (max))."
                     % fmt(ready))
    parts.append("Self-check of the microphone: a 1 s parec recording got data after %.0f ms "
                 "and heard %.1f Hz." % (result["self_check"]["first_data_ms"],
                                         result["self_check"]["tone_hz"]))
    parts.append("\n![chart](chart.png)\n")
    return "\n".join(parts)


def pipewire_markdown(result, recs):
    """The PipeWire section: its own tables, compare within them."""
    m, spec, load = result["machine"], result["plan"]["idle"], result["plan"]["load"]
    holds = spec["holds"] + ([10.0] if spec["long_rounds"] else [])
    quanta = result.get("quantum", {})
    return "\n".join([
        "### On PipeWire",
        "",
        "Run on %s: %d cores (%s), Linux %s; %d rounds idle (%d of them with a 10 s hold), "
        "%d with both cores busy (`stress-ng --cpu %d`); %d marker runs per recorder and "
        "round; 1-minute load average %.1f before, %.1f after the idle rounds, %.1f after "
        "all (other work on the shared machine). Only comparisons within the same run hold."
        % (m["date"], m["nproc"], m["cpu"], m["kernel"], spec["rounds"], spec["long_rounds"],
           load["rounds"], m["nproc"], spec.get("markers", 1), *result["loadavg"]),
        "",
        "A private PipeWire 0.3.65 daemon with WirePlumber and pipewire-pulse and real-time "
        "data threads (`tests/support/testmic.sh start DIR --server pipewire`): the "
        "microphone is an ALSA source node that spa-alsa drives as a sound card, on an ALSA "
        "PCM of type pulse reading a 440 Hz tone from an upstream PulseAudio daemon; the "
        "device times the graph at the default quantum of 1024 frames at 48 kHz. pw-record "
        "records it natively, the others through pipewire-pulse, as on a desktop. The tone "
        "is muted in the upstream daemon, as on the latent microphone. Recorders take turns "
        "in rotated order, each spawned the moment the previous one exited.",
        "",
        table(result["summary"], "idle", holds, "PipeWire, idle"),
        table(result["summary"], "load", load["holds"], "PipeWire, both cores busy"),
        "Smallest graph quantum while each recorder ran (pw-profiler, frames at 48 kHz; the "
        "default is 1024): " + ", ".join("%s %s" % (name, q) for name, q in quanta.items())
        + ".\n",
        exits_table(result["summary"], recs),
        "tavrik-mic against its targets on this microphone:\n",
        *latent_targets(result["summary"], "pw-record", stop_ms=60),
        "",
        "Self-check of the PipeWire microphone: a 1 s pw-record recording held %.2f s "
        "of audio at %.1f Hz." % (result["self_check"]["audio_s"],
                                   result["self_check"]["tone_hz"]),
    ])


def chart(result, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    idle = result["summary"].get("idle", {})
    load = result["summary"].get("load", {})
    names = list(idle)
    fig, axes = plt.subplots(2, 2, figsize=(13, 8.5))
    fig.suptitle("Recorders on the same virtual microphone, %s (medians; lower is better)"
                 % result["machine"]["date"])
    xs = np.arange(len(names))

    def bars(ax, series, ylabel, title, log=False):
        width = 0.8 / max(len(series), 1)
        for i, (label, values) in enumerate(series):
            ax.bar(xs + (i - (len(series) - 1) / 2) * width,
                   [v if v is not None else 0 for v in values], width, label=label)
        ax.set_xticks(xs, names, rotation=20, ha="right", fontsize=8)
        ax.set_ylabel(ylabel)
        ax.set_title(title, fontsize=10)
        if log:
            ax.set_yscale("symlog", linthresh=10)
        ax.legend(fontsize=7)
        ax.grid(axis="y", alpha=0.3)

    def median(s, *keys):
        for k in keys:
            s = s.get(k) if s else None
        return s["median"] if s else None

    holds = sorted({h for s in idle.values() for h in s["deficit_ms"]}, key=float)
    bars(axes[0][0], [("hold %ss" % h, [median(idle[n], "deficit_ms", h) for n in names])
                      for h in holds], "ms (symlog)", "Audio lost per recording (deficit), idle",
         log=True)
    bars(axes[0][1], [("head", [median(idle[n], "head_ms") for n in names]),
                      ("tail", [median(idle[n], "tail_ms") for n in names]),
                      ("deficit 1s, both cores busy",
                       [median(load.get(n), "deficit_ms", "1.0") for n in names])],
         "ms (symlog)", "Where it is lost: head (start) and tail (stop)", log=True)
    bars(axes[1][0], [("first sample", [median(idle[n], "first_sample_ms") for n in names]),
                      ("stop latency", [median(idle[n], "stop_ms") for n in names])],
         "ms (symlog)", "Start and stop, idle", log=True)
    ax = axes[1][1]
    bars(ax, [("CPU ms per 10 s", [(median(idle[n], "cpu_per_10s") or 0) * 1e3 for n in names]),
              ("peak RSS MiB", [median(idle[n], "peak_rss_mib") for n in names])],
         "ms / MiB (symlog)", "Cost, idle", log=True)
    fig.tight_layout()
    fig.savefig(path, dpi=90, metadata={"Software": None})  # no tool banner in the file
    plt.close(fig)


def latent_markdown(result, recs):
    """The latent microphone's section: its own tables, compare within them."""
    m = result["machine"]
    holds_idle = result["plan"]["idle"]["holds"] + ([10.0] if result["plan"]["idle"]["long_rounds"] else [])
    return "\n".join([
        "### The latent microphone",
        "",
        "Run on %s: %d cores (%s), Linux %s; %d rounds idle, %d with both cores busy "
        "(`stress-ng --cpu %d`). A different microphone from the tables above: "
        "PulseAudio's ALSA source with 25 ms periods (`testmic.sh --source latent`, see Test "
        "microphones), whose audio arrives late, as a sound card's does; the tone is muted "
        "in the upstream daemon. Compare these rows with each other only."
        % (m["date"], m["nproc"], m["cpu"], m["kernel"], result["plan"]["idle"]["rounds"],
           result["plan"]["load"]["rounds"], m["nproc"]),
        "",
        table(result["summary"], "idle", holds_idle, "Latent microphone, idle"),
        table(result["summary"], "load", result["plan"]["load"]["holds"],
              "Latent microphone, both cores busy"),
        exits_table(result["summary"], recs),
        "tavrik-mic against its targets on this microphone:\n",
        *latent_targets(result["summary"]),
        "",
        "Self-check of the latent microphone: a 1 s parec recording got data after %.0f ms "
        "and heard %.1f Hz." % (result["self_check"]["first_data_ms"],
                                result["self_check"]["tone_hz"]),
    ])


def latent_targets(summary, peer="parecord", stop_ms=None):
    lines = []
    for condition, label in (("idle", "idle"), ("load", "both cores busy")):
        rows = summary.get(condition, {})
        me, pa = rows.get("tavrik-mic"), rows.get(peer)
        if not me or not me["tail_ms"]:
            continue
        tail = me["tail_ms"]
        ok = tail["median"] <= 5 and tail["max"] <= 15
        lines.append("- %s %s: tail <= 5 ms median, <= 15 ms max: %s in %d marker runs"
                     % ("met" if ok else "**missed**", label, fmt(tail), me["marker_runs"]))
        if pa and me["head_ms"] and pa["head_ms"]:
            ok = me["head_ms"]["median"] <= pa["head_ms"]["median"]
            lines.append("- %s %s: head no worse than %s's: %s vs %s %s"
                         % ("met" if ok else "**missed**", label, peer, fmt(me["head_ms"]),
                            peer, fmt(pa["head_ms"])))
        if stop_ms is not None and condition == "idle" and me["stop_ms"]:
            ok = me["stop_ms"]["median"] <= stop_ms
            lines.append("- %s idle: stop <= %d ms median: %s"
                         % ("met" if ok else "**missed**", stop_ms, fmt(me["stop_ms"], 1)))
    return lines


def update_readme(readme, table_md, results, marker="bench"):
    start, end = "<!-- %s:start -->" % marker, "<!-- %s:end -->" % marker
    with open(readme) as f:
        text = f.read()
    if start not in text and marker != "bench" and "<!-- bench:end -->" in text:
        # Right below the main tables, which a run of their own rewrites.
        text = text.replace("<!-- bench:end -->",
                            "<!-- bench:end -->\n\n%s\n%s" % (start, end), 1)
    if start not in text or end not in text:
        text = text.rstrip("\n") + "\n\n## Benchmark\n\n%s\n%s\n" % (start, end)
    before, rest = text.split(start, 1)
    _, after = rest.split(end, 1)
    # The chart lives in the results folder; link it from where the page is.
    chart_link = os.path.relpath(os.path.join(os.path.abspath(results), "chart.png"), os.path.dirname(os.path.abspath(readme)))
    body = table_md.replace("![chart](chart.png)", "![chart](%s)" % chart_link)
    with open(readme, "w") as f:
        f.write(before + start + "\n" + body.strip() + "\n" + end + after)


# --- Main ------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--mic", required=True, help="the testmic.sh directory (started with --cli)")
    parser.add_argument("--mic-kind", choices=["monitor", "latent", "pipewire"],
                        default="monitor",
                        help="what --mic was started as: the null-sink monitor (default), "
                             "testmic.sh --source latent or testmic.sh --server pipewire --cli, "
                             "whose tables of their own go to latent.{json,md} or "
                             "pipewire.{json,md} and below the main ones in the README")
    parser.add_argument("--results", required=True)
    parser.add_argument("--readme")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", help="comma-separated recorder names")
    parser.add_argument("--holds", help="idle holds in seconds, e.g. 1,10 (no load rounds)")
    parser.add_argument("--rounds", type=int, help="idle rounds")
    parser.add_argument("--alsa", action="store_true",
                        help="also run the ALSA-only table (testmic.sh alsa-config on --mic)")
    parser.add_argument("--markers", type=int, default=1,
                        help="marker runs (head and tail) per recorder and round")
    parser.add_argument("--variant", action="append", default=[], metavar="LABEL=BINARY",
                        help="another build of the tool to run beside it")
    parser.add_argument("--release", metavar="BINARY",
                        help="only --binary, the release tarball's BINARY and any --variant, "
                             "in interleaved 1 s and marker runs (first sample, stop, head): "
                             "a table of its own in release-KIND.{json,md} and the README")
    parser.add_argument("--windows", metavar="EXE",
                        help="only --binary and the Windows EXE under Wine (--wine-prefix), in "
                             "interleaved 0.3/1/3 s holds and marker runs: windows.{json,md}")
    parser.add_argument("--wine-prefix", metavar="DIR", help="WINEPREFIX for --windows")
    args = parser.parse_args()
    if args.release:
        return release_main(args)
    if args.windows:
        return windows_main(args)

    recs = recorders(os.path.abspath(args.binary),
                     [(v.split("=", 1)[0], os.path.abspath(v.split("=", 1)[1]))
                      for v in args.variant])
    alsa_recs = alsa_recorders(os.path.abspath(args.binary), args.mic) if args.alsa else []
    latent = args.mic_kind == "latent"
    pipewire = args.mic_kind == "pipewire"
    variants = [(v.split("=", 1)[0], os.path.abspath(v.split("=", 1)[1])) for v in args.variant]
    if latent or pipewire:
        recs = (latent_recorders if latent else pipewire_recorders)(os.path.abspath(args.binary),
                                                                     variants)
        alsa_recs = []
    if args.only:
        wanted = args.only.split(",")
        recs = [r for r in recs if r["name"] in wanted]
        alsa_recs = [r for r in alsa_recs if r["name"] in wanted]
    mic = PipeWireMicrophone(args.mic) if pipewire else Microphone(args.mic, args.mic_kind)
    schedule = plan(args.quick)
    if args.holds:
        schedule["idle"].update(holds=[float(h) for h in args.holds.split(",")], long_rounds=0)
        schedule["load"]["rounds"] = 0
    if args.rounds:
        schedule["idle"]["rounds"] = args.rounds
    for condition in ("idle", "load"):
        schedule[condition]["markers"] = args.markers
    if pipewire:  # two long rounds at most: they add a few minutes
        schedule["idle"]["long_rounds"] = min(2, schedule["idle"]["long_rounds"])
    if alsa_recs:  # idle only, one long round at most
        schedule["alsa"] = dict(schedule["idle"],
                                long_rounds=min(1, schedule["idle"]["long_rounds"]))
    began = time.monotonic()
    loadavg = [os.getloadavg()[0]]
    with tempfile.TemporaryDirectory(prefix="tavrik-bench.") as workdir:
        check = pipewire_self_check(mic, workdir) if pipewire else self_check(mic)
    result = {"machine": machine(), "plan": schedule, "self_check": check}
    print("bench: microphone ok (%s)" % result["self_check"], flush=True)

    def log(run):
        print("  %-5s %-17s hold %4.1fs%s  deficit %7.1f ms  first %6s  stop %6.1f ms  exit %s%s"
              % (run["condition"], run["recorder"], run["hold"], " mark" if run["marker"] else "     ",
                 (run["wall_s"] - run["audio_s"]) * 1e3,
                 "%.1f" % run["first_sample_ms"] if run["first_sample_ms"] is not None else "-",
                 run["stop_ms"], run["exit"],
                 "  " + "; ".join(run["problems"]) if run["problems"] else ""), flush=True)

    with tempfile.TemporaryDirectory(prefix="tavrik-bench.") as workdir:
        for rec in recs:  # warm-up: caches, the server's per-client paths; thrown away
            run_once(rec, 1.0, os.path.join(workdir, "warm.wav"), mic)
        if pipewire:
            result["quantum"] = {rec["name"]: graph_quantum(rec, mic, workdir) for rec in recs}
            print("bench: smallest quantum %s" % result["quantum"], flush=True)
        runs = run_condition("idle", schedule["idle"], recs, mic, workdir, log)
        loadavg.append(os.getloadavg()[0])
        if schedule["load"]["rounds"]:
            with Load():
                runs += run_condition("load", schedule["load"], recs, mic, workdir, log)
        if alsa_recs:
            for rec in alsa_recs:  # warm-up, thrown away
                run_once(rec, 1.0, os.path.join(workdir, "warm.wav"), mic)
            before = os.getloadavg()[0]
            runs += run_condition("alsa", schedule["alsa"], alsa_recs, mic, workdir, log)
            result["alsa_loadavg"] = [before, os.getloadavg()[0]]
    loadavg.append(os.getloadavg()[0])
    result["loadavg"] = loadavg
    result["runs"] = runs
    result["summary"] = summarise(runs, [r["name"] for r in recs + alsa_recs])
    result["targets"] = targets(result["summary"])
    result["alsa_targets"] = alsa_targets(result["summary"])
    result["duration_s"] = time.monotonic() - began
    os.makedirs(args.results, exist_ok=True)
    if latent or pipewire:
        return write_latent(result, recs, args)
    md = markdown(result, recs) if recs else ""
    alsa_md = alsa_markdown(result, alsa_recs) if alsa_recs else ""
    # A run of the ALSA table alone keeps the other tables' results.
    with open(os.path.join(args.results, "latest.json" if md else "latest-alsa.json"), "w") as f:
        json.dump(result, f, indent=1)
    with open(os.path.join(args.results, "latest.md" if md else "latest-alsa.md"), "w") as f:
        f.write("# Recorder benchmark\n\n" + md + ("\n" if md else "") + alsa_md)
    if md:
        chart(result, os.path.join(args.results, "chart.png"))
    if args.readme and os.path.exists(args.readme):
        if md:
            update_readme(args.readme, md, args.results)
        if alsa_md:
            update_readme(args.readme, alsa_md, args.results, "alsa-bench")
    print("\n" + md + alsa_md)
    print("bench: %.0f s; results in %s" % (result["duration_s"], args.results))


def release_main(args):
    """The release tarball's binary beside the CMake build, on one microphone:
    the same rounds, the order swapped from round to round."""
    builds = [(RELEASE_LABEL, os.path.abspath(args.release))] + [
        (v.split("=", 1)[0], os.path.abspath(v.split("=", 1)[1])) for v in args.variant]
    recs = recorders(os.path.abspath(args.binary), builds)[:1 + len(builds)]
    mic = Microphone(args.mic, args.mic_kind)
    spec = {"rounds": args.rounds or 9, "holds": [1.0], "long_rounds": 0,
            "markers": args.markers}
    result = {"machine": machine(), "plan": {"release": spec}, "self_check": self_check(mic),
              "mic_kind": args.mic_kind}
    print("bench: microphone ok (%s)" % result["self_check"], flush=True)
    began = time.monotonic()
    load_before = os.getloadavg()
    with tempfile.TemporaryDirectory(prefix="tavrik-bench.") as workdir:
        for rec in recs:  # warm-up, thrown away
            run_once(rec, 1.0, os.path.join(workdir, "warm.wav"), mic)
        runs = run_condition("release", spec, recs, mic, workdir, lambda run: print(
            "  %-16s hold %4.1fs%s  first %6s  stop %5.1f ms  exit %s%s"
            % (run["recorder"], run["hold"], " mark" if run["marker"] else "     ",
               "%.1f" % run["first_sample_ms"] if run["first_sample_ms"] is not None else "-",
               run["stop_ms"], run["exit"],
               "  " + "; ".join(run["problems"]) if run["problems"] else ""), flush=True))
    result["loadavg"] = [load_before, os.getloadavg()]
    result["runs"] = runs
    result["summary"] = summarise(runs, [r["name"] for r in recs])
    result["duration_s"] = time.monotonic() - began
    os.makedirs(args.results, exist_ok=True)
    name = "release-%s" % args.mic_kind
    with open(os.path.join(args.results, name + ".json"), "w") as f:
        json.dump(result, f, indent=1)
    md = release_markdown(result)
    with open(os.path.join(args.results, name + ".md"), "w") as f:
        f.write(md + "\n")
    if args.readme and os.path.exists(args.readme):
        update_readme(args.readme, md, args.results, "bench-" + name)
    print("\n" + md)
    print("bench: %.0f s; results in %s" % (result["duration_s"], args.results))


RELEASE_LABEL = "release tarball"


def release_markdown(result):
    m = result["machine"]
    rows = result["summary"].get("release", {})
    lines = ["**%s microphone** (%s): %d interleaved rounds of a 1 s hold and a marker run; "
             "load average %.2f before, %.2f after. Milliseconds, median (max)."
             % ("Monitor" if result["mic_kind"] == "monitor" else "Latent", m["date"],
                result["plan"]["release"]["rounds"], result["loadavg"][0][0],
                result["loadavg"][1][0]),
             "",
             "| build | first sample | \"recording started\" | stop | head | deficit 1s "
             "| peak RSS MiB | valid |",
             "|---|---|---|---|---|---|---|---|"]
    for name, s in rows.items():
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %d/%d |" % (
            "CMake build" if name == "tavrik-mic" else name, fmt(s["first_sample_ms"]),
            fmt(s["ready_line_ms"]), fmt(s["stop_ms"], 1), fmt(s["head_ms"]),
            fmt(s["deficit_ms"].get("1.0")), fmt(s["peak_rss_mib"], 1),
            s["runs"] - s["invalid_runs"], s["runs"]))
    return "\n".join(lines)


def write_latent(result, recs, args):
    """The tables of the latent or the PipeWire microphone, in files and a
    README section of their own."""
    name = args.mic_kind
    with open(os.path.join(args.results, name + ".json"), "w") as f:
        json.dump(result, f, indent=1)
    md = (latent_markdown if name == "latent" else pipewire_markdown)(result, recs)
    with open(os.path.join(args.results, name + ".md"), "w") as f:
        f.write("# Recorder benchmark, %s microphone\n\n" % name + md.split("\n", 2)[2])
    if args.readme and os.path.exists(args.readme):
        update_readme(args.readme, md, args.results, "bench-" + name)
    print("\n" + md)
    print("bench: %.0f s; results in %s" % (result["duration_s"], args.results))


WINDOWS_LABEL = "tavrik-mic.exe (Wine)"


def windows_recorders(binary, exe, prefix):
    """The Linux binary and the Windows exe under Wine on the same
    microphone; the exe gets its path as Z:\\..., is stopped as a Windows
    parent stops it (stdin closes), and runs in a prefix whose server is
    kept running (windows.sh), as the tests run it."""
    loader = shutil.which("wine64") or "/usr/lib/wine/wine64"
    wine_env = {"WINEPREFIX": prefix, "WINEDEBUG": "-all", "LC_ALL": "C.UTF-8",
                "WINEDLLOVERRIDES": "mscoree,mshtml="}
    linux = dict(recorders(binary)[0], hold_from_first_line=True)
    return [linux] + [
        {"name": WINDOWS_LABEL, "env": wine_env, "stop": "stdin", "hold_from_first_line": True,
         "argv": lambda p: [loader, exe, "Z:" + p.replace("/", "\\")]},
    ]


def windows_main(args):
    """The deficit of the Windows build under Wine beside the Linux build's,
    same microphone, same rounds; Wine's own start-up (spawn to the tool's
    first line, which it writes before anything else) shown apart."""
    recs = windows_recorders(os.path.abspath(args.binary), os.path.abspath(args.windows),
                             os.path.abspath(args.wine_prefix))
    mic = Microphone(args.mic, args.mic_kind)
    spec = {"rounds": args.rounds or 7, "holds": [0.3, 1.0, 3.0], "long_rounds": 0,
            "markers": args.markers}
    result = {"machine": machine(), "plan": {"windows": spec}, "self_check": self_check(mic),
              "mic_kind": args.mic_kind}
    print("bench: microphone ok (%s)" % result["self_check"], flush=True)
    began = time.monotonic()
    load_before = os.getloadavg()
    with tempfile.TemporaryDirectory(prefix="tavrik-bench.") as workdir:
        for rec in recs:  # warm-up, thrown away
            run_once(rec, 1.0, os.path.join(workdir, "warm.wav"), mic)
        runs = run_condition("windows", spec, recs, mic, workdir, lambda run: print(
            "  %-22s hold %4.1fs%s  first line %6s  deficit %6.1f ms  head %6s  exit %s%s"
            % (run["recorder"], run["hold"], " mark" if run["marker"] else "     ",
               "%.1f" % run["first_line_ms"] if run["first_line_ms"] is not None else "-",
               (run["wall_s"] - run["audio_s"]) * 1e3,
               "%.1f" % run["head_ms"] if run.get("head_ms") is not None else "-",
               run["exit"], "  " + "; ".join(run["problems"]) if run["problems"] else ""),
            flush=True))
    result["loadavg"] = [load_before, os.getloadavg()]
    result["runs"] = runs
    result["summary"] = summarise(runs, [r["name"] for r in recs])
    for name, s in result["summary"].get("windows", {}).items():
        mine = [r for r in runs if r["recorder"] == name]
        s["first_line_ms"] = med_max([r["first_line_ms"] for r in mine])
        # What the tool lost once running: the hold counted from its first line.
        s["held_deficit_ms"] = {
            str(h): med_max([(r["held_s"] - r["audio_s"]) * 1e3
                             for r in mine if not r["marker"] and r["hold"] == h])
            for h in spec["holds"]}
        s["held_head_ms"] = med_max([r["head_ms"] - r["first_line_ms"] for r in mine
                                     if r.get("head_ms") is not None and r["first_line_ms"]])
    result["duration_s"] = time.monotonic() - began
    os.makedirs(args.results, exist_ok=True)
    name = "windows-%s" % args.mic_kind
    with open(os.path.join(args.results, name + ".json"), "w") as f:
        json.dump(result, f, indent=1)
    md = windows_markdown(result)
    with open(os.path.join(args.results, name + ".md"), "w") as f:
        f.write(md + "\n")
    print("\n" + md)
    print("bench: %.0f s; results in %s" % (result["duration_s"], args.results))


def windows_markdown(result):
    m = result["machine"]
    rows = result["summary"].get("windows", {})
    lines = ["**%s microphone** (%s): %d interleaved rounds of 0.3/1/3 s holds and a marker "
             "run; load average %.2f before, %.2f after. Milliseconds, median (max)."
             % ("Monitor" if result["mic_kind"] == "monitor" else "Latent", m["date"],
                result["plan"]["windows"]["rounds"], result["loadavg"][0][0],
                result["loadavg"][1][0]),
             "",
             "| build | start-up (spawn to first line) | head after start-up | tail "
             "| deficit 0.3s | deficit 1s | deficit 3s | stop | valid |",
             "|---|---|---|---|---|---|---|---|---|"]
    for name, s in rows.items():
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %d/%d |" % (
            "Linux build" if name == "tavrik-mic" else name, fmt(s["first_line_ms"]),
            fmt(s["held_head_ms"]), fmt(s["tail_ms"]), fmt(s["held_deficit_ms"].get("0.3")),
            fmt(s["held_deficit_ms"].get("1.0")), fmt(s["held_deficit_ms"].get("3.0")),
            fmt(s["stop_ms"], 1), s["runs"] - s["invalid_runs"], s["runs"]))
    lines += ["", "Holds and head counted from the tool's first line (it writes it before "
              "anything else): the deficit is what the running tool lost; the start-up column is "
              "what the user waits for before that, for the Windows build mostly Wine's own "
              "(loader, wineserver round trips, the C runtime)."]
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
