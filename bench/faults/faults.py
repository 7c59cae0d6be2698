#!/usr/bin/python3
"""The fault table: runs the real tavrik-mic against a private PulseAudio
daemon under faults, load and bad input, and prints scenario, expected,
observed and pass/fail. Started by bench/faults/run.sh, which builds the tool.

Only the standard library and numpy: the WAV files are parsed here (header
sizes against the file length) and gaps in the tone are found from the sine's
phase continuity, x[n] = 2cos(w) x[n-1] - x[n-2].
"""
import argparse
import datetime
import math
import os
import platform
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

RATE = 16000
TONE_HZ = 440
BYTES_PER_SECOND = RATE * 2
PREFIX = b"tavrik-mic: "
# Generous: the machine is shared and noisy.
START_TIMEOUT = 30.0
EXIT_TIMEOUT = 30.0

args = None

# The microphone kinds of tests/support/testmic.sh the core scenarios run on:
# its options, what the arguments of the module that makes the microphone
# contain, and the second source the daemon has beside it.
MIC_KINDS = {
    "monitor": {"options": [], "module": "sink_name=null ", "other": None},
    "latent": {"options": ["--source", "latent"], "module": "source_name=microphone ",
               "other": "null.monitor"},
}
kind = "monitor"  # the kind the scenarios now running record


# --- the private microphone ---------------------------------------------


class Mic:
    """A private PulseAudio daemon made by tests/support/testmic.sh."""

    def __init__(self, workdir, name, *options):
        self.workdir = workdir  # the tool runs here: an empty operand names it
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir, exist_ok=True)
        self.options = list(options)
        self.env = dict(os.environ, PULSE_SERVER="unix:" + os.path.join(self.dir, "native"))
        # Never the user's own server, not even through a cookie or a config.
        self.env.pop("PULSE_COOKIE", None)

    def _testmic(self, *words):
        subprocess.run(["bash", args.testmic, *words], check=True, timeout=120,
                       stdout=subprocess.DEVNULL)

    def start(self):
        self._testmic("start", self.dir, *self.options)
        return self

    def daemon_pid(self):
        try:
            with open(os.path.join(self.dir, "daemon.pid")) as f:
                return int(f.read())
        except OSError:
            return None

    def stop(self, how="stop"):
        """Stops (or kills) the daemon and waits until it is gone."""
        pid = self.daemon_pid()
        self._testmic(how, self.dir)
        if pid is not None:
            poll_until(lambda: not alive(pid), 20.0)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def poll_until(condition, timeout, step=0.005):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


# --- one run of the tool ---------------------------------------------------


class Run:
    """tavrik-mic OUT, its stderr lines with arrival times, its exit."""

    def __init__(self, mic, out, *, close_fds=(), stderr=True, user=None, env=None,
                 sigpipe_ignored=False, extra_args=None):
        self.lines = []  # (time, bytes without the line feed)
        self.cond = threading.Condition()
        self.eof = False
        self.signals = []  # (time, signo)
        command = [args.binary] + ([out] if extra_args is None else extra_args)
        if user is not None:
            command = ["runuser", "-u", user, "--"] + command
        read_fd, write_fd = os.pipe() if stderr else (None, None)
        self.read_fd = read_fd

        def child_setup():
            # Runs in the child after the standard streams are set up.
            if sigpipe_ignored:
                signal.signal(signal.SIGPIPE, signal.SIG_IGN)
            for fd in close_fds:
                os.close(fd)

        # Without a child_setup Python spawns with vfork, which keeps the
        # harness's own share of the start-up small. restore_signals gives
        # the child the default SIGPIPE disposition.
        needs_setup = bool(close_fds) or sigpipe_ignored

        self.t_spawn = time.monotonic()
        self.proc = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=write_fd if stderr else subprocess.DEVNULL,
            env=env if env is not None else mic.env, cwd=mic.workdir,
            preexec_fn=child_setup if needs_setup else None, restore_signals=not sigpipe_ignored)
        if write_fd is not None:
            os.close(write_fd)
            self.reader = threading.Thread(target=self._read, daemon=True)
            self.reader_stop = False
            self.reader.start()

    def _read(self):
        pending = b""
        while not self.reader_stop:
            ready, _, _ = select.select([self.read_fd], [], [], 0.05)
            if not ready:
                continue
            chunk = os.read(self.read_fd, 65536)
            now = time.monotonic()
            if not chunk:
                break
            pending += chunk
            *complete, pending = pending.split(b"\n")
            with self.cond:
                self.lines.extend((now, line) for line in complete)
                self.cond.notify_all()
        with self.cond:
            if pending:
                self.lines.append((time.monotonic(), pending))
            self.eof = True
            self.cond.notify_all()

    def close_stderr(self):
        """The parent stops listening: the read end of the pipe goes away."""
        self.reader_stop = True
        self.reader.join()
        os.close(self.read_fd)
        self.read_fd = None

    def wait_line(self, text, timeout=START_TIMEOUT):
        """Time at which a line containing `text` arrived, or None."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, line in self.lines:
                    if text in line:
                        return t
                left = deadline - time.monotonic()
                if self.eof or left <= 0:
                    return None
                self.cond.wait(left)

    def signal(self, signo):
        self.signals.append((time.monotonic(), signo))
        try:
            os.kill(self.proc.pid, signo)
        except ProcessLookupError:
            pass

    def finish(self, timeout=EXIT_TIMEOUT):
        """The exit status (negative: killed by that signal), or "hang"."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            status = "hang"
        if self.read_fd is not None:
            self.reader.join(10)
            os.close(self.read_fd)
            self.read_fd = None
        return status

    def messages(self):
        with self.cond:
            return [line[len(PREFIX):] if line.startswith(PREFIX) else line
                    for _, line in self.lines]

    def count(self, text):
        return sum(text in m for m in self.messages())

    def last(self):
        m = self.messages()
        return m[-1] if m else b""


def shown_status(status):
    if status == "hang":
        return "HANG"
    if isinstance(status, int) and status < 0:
        return "killed by " + signal.Signals(-status).name
    return f"status {status}"


# --- WAV files and the tone -------------------------------------------------


class Wav:
    def __init__(self, path):
        self.ok, self.exact, self.why = False, False, ""
        self.samples = np.zeros(0, dtype="<i2")
        self.size = -1
        try:
            data = open(path, "rb").read()
        except OSError as e:
            self.why = e.strerror
            return
        self.size = n = len(data)
        if n < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
            self.why = "no RIFF/WAVE header"
            return
        riff = struct.unpack_from("<I", data, 4)[0]
        fmt, offset, length, pos = None, None, None, 12
        while pos + 8 <= n:
            cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
            if cid == b"fmt ":
                fmt = struct.unpack_from("<HHIIHH", data, pos + 8)
            if cid == b"data":
                offset, length = pos + 8, size
                break
            pos += 8 + size + (size & 1)
        if fmt != (1, 1, RATE, BYTES_PER_SECOND, 2, 16):
            self.why = f"fmt chunk {fmt}, not 16 kHz mono s16"
        elif offset is None:
            self.why = "no data chunk"
        elif length % 2 or offset + length > n or riff + 8 > n:
            self.why = f"sizes beyond the file (RIFF {riff}, data {length}, file {n})"
        else:
            self.ok = True
            self.exact = riff + 8 == n and offset + length == n
            if not self.exact:
                self.why = f"header describes {offset + length} of {n} bytes"
            self.samples = np.frombuffer(data, dtype="<i2", count=length // 2, offset=offset)

    @property
    def seconds(self):
        return len(self.samples) / RATE

    def describe(self):
        if not self.ok:
            return "INVALID WAV: " + self.why
        return f"valid WAV{'' if self.exact else ' (' + self.why + ')'}, {self.seconds:.3f} s"


def tone_faults(samples, skip_ms=10, tolerance=64):
    """Where the 440 Hz tone breaks: a sample off the sine's recurrence, or a
    10 ms block without the tone. The first `skip_ms` are the server
    resampler settling."""
    x = samples.astype(np.float64)
    start = RATE * skip_ms // 1000
    if len(x) < start + 3:
        return []
    c = 2 * math.cos(2 * math.pi * TONE_HZ / RATE)
    residual = x[start + 2:] - c * x[start + 1:-1] + x[start:-2]
    bad = list(np.nonzero(np.abs(residual) > tolerance)[0] + start + 2)
    peak = np.abs(x[start:]).max() if len(x) > start else 0
    for block in range(start, len(x) - 160, 160):
        if np.abs(x[block:block + 160]).max() < peak / 2:
            bad.append(block)
    return sorted(bad)


def describe_gaps(bad):
    if not bad:
        return "tone continuous"
    return f"TONE BROKEN at {len(bad)} samples, first at {bad[0] / RATE * 1000:.1f} ms"


# --- the table ----------------------------------------------------------------

rows = []


def row(scenario, expected, observed, passed):
    if kind != "monitor":
        scenario = f"{kind} microphone: {scenario}"
    rows.append((scenario, expected, observed, bool(passed)))
    mark = "pass" if passed else "FAIL"
    print(f"  [{mark}] {scenario}: {observed}", flush=True)


def text(b):
    return b.decode("utf-8", "backslashreplace")


# --- scenarios --------------------------------------------------------------------


def record(mic, out, seconds, **kw):
    """A plain recording of about `seconds` after "recording started"."""
    run = Run(mic, out, **kw)
    t0 = run.wait_line(b"recording started")
    if t0 is not None:
        time.sleep(max(0.0, t0 + seconds - time.monotonic()))
    run.signal(signal.SIGTERM)
    return run, run.finish(), t0


def deficit_ms(run, wav, t_start=None):
    """Milliseconds of the held time (spawn to stop signal, or from
    `t_start`) that are not in the file."""
    t_stop = run.signals[0][0]
    base = run.t_spawn if t_start is None else t_start
    return ((t_stop - base) - wav.seconds) * 1000


def own_deficit_ms(run, wav):
    """The deficit from the tool's first line on: what its connection,
    stream start and tail cost, without the exec and dynamic loading of the
    process (reported apart as the start-up time)."""
    t_main = run.wait_line(b"starting (output=", 0)
    return deficit_ms(run, wav, t_main) if t_main is not None else float("nan")


def exec_ms(run):
    t_main = run.wait_line(b"starting (output=", 0)
    return (t_main - run.t_spawn) * 1000 if t_main is not None else float("nan")


def scenario_baseline(mic, work):
    out = os.path.join(work, "baseline.wav")
    run, status, _ = record(mic, out, 2.0)
    wav = Wav(out)
    gaps = tone_faults(wav.samples)
    row("baseline: 2 s recording, SIGTERM", "status 0; valid WAV; tone continuous",
        f"{shown_status(status)}; {wav.describe()}; {describe_gaps(gaps)}; "
        f"deficit {own_deficit_ms(run, wav):.1f} ms from the first line "
        f"({deficit_ms(run, wav):.1f} ms from spawn; exec took {exec_ms(run):.0f} ms)",
        status == 0 and wav.exact and not gaps)
    return run.wait_line(b"recording started", 0) - run.t_spawn


def scenario_sigkill(mic, work):
    for after in (0.2, 1.0, 5.0):
        out = os.path.join(work, f"sigkill-{after}.wav")
        run = Run(mic, out)
        # Counted from the spawn, as the parent would count it.
        time.sleep(max(0.0, run.t_spawn + after - time.monotonic()))
        run.signal(signal.SIGKILL)
        status = run.finish()
        wav = Wav(out)
        started = run.wait_line(b"recording started", 0) is not None
        gaps = tone_faults(wav.samples)
        if not started and not os.path.exists(out):
            observed = f"{shown_status(status)} before recording started; no file"
            row(f"SIGKILL at {after} s", "valid WAV missing at most the last 200 ms",
                observed, status == -signal.SIGKILL)
            continue
        missing = deficit_ms(run, wav)
        row(f"SIGKILL at {after} s", "valid WAV missing at most the last 200 ms",
            f"{shown_status(status)}; {wav.describe()}; missing {missing:.0f} ms "
            f"(startup included); {describe_gaps(gaps)}",
            status == -signal.SIGKILL and wav.ok and missing <= 200 and not gaps)


def scenario_stderr(mic, work):
    expected = ("no hang; status 0 (a failed write, never a SIGPIPE death); "
                "valid WAV complete up to the stop")
    for when, ignored in (("before the stop", False), ("before the stop", True),
                          ("at spawn", False)):
        out = os.path.join(work, f"stderr-closed-{when[:2]}-{ignored}.wav")
        run = Run(mic, out, sigpipe_ignored=ignored)
        if when == "at spawn":
            run.close_stderr()
            # No lines to go by: the file appears once recording has started.
            t0 = time.monotonic() if poll_until(lambda: os.path.exists(out), 10.0) else None
        else:
            t0 = run.wait_line(b"recording started")
        time.sleep(max(0.0, t0 + 1.0 - time.monotonic()) if t0 else 0)
        if when != "at spawn":
            run.close_stderr()
        run.signal(signal.SIGTERM)
        status = run.finish()
        wav = Wav(out)
        gaps = tone_faults(wav.samples)
        missing = deficit_ms(run, wav)
        observed = (f"{shown_status(status)}; {wav.describe()}; missing {missing:.0f} ms "
                    f"from spawn; {describe_gaps(gaps)}")
        passed = status == 0 and wav.exact and missing <= 200 and not gaps
        disposition = "ignored" if ignored else "default"
        row(f"stderr pipe closed by the parent {when}, SIGPIPE {disposition}",
            expected, observed, passed)


def scenario_closed_fds(mic, work):
    for closed in ((0,), (1,), (2,), (0, 1, 2)):
        name = "+".join(str(fd) for fd in closed)
        out = os.path.join(work, f"closed-{name.replace('+', '')}.wav")
        with_stderr = 2 not in closed
        run = Run(mic, out, close_fds=closed, stderr=with_stderr)
        if with_stderr:
            run.wait_line(b"recording started")
        # Without stderr: recording has started once samples reach the file.
        poll_until(lambda: os.path.exists(out) and os.path.getsize(out) > 44 + 16000,
                   START_TIMEOUT)
        run.signal(signal.SIGTERM)
        status = run.finish()
        raw = open(out, "rb").read() if os.path.exists(out) else b""
        leaked = PREFIX in raw or b"tavrik" in raw
        wav = Wav(out)
        gaps = tone_faults(wav.samples)
        row(f"started with fd {name} closed",
            "no diagnostic inside the output file; status 0; valid WAV",
            f"{shown_status(status)}; {'DIAGNOSTIC IN FILE; ' if leaked else ''}"
            f"{wav.describe()}; {describe_gaps(gaps)}",
            status == 0 and not leaked and wav.exact and not gaps)


def server_fault(work, name, restart):
    mic = Mic(work, name, *MIC_KINDS[kind]["options"]).start()
    out = os.path.join(work, name + ".wav")
    run = Run(mic, out)
    t0 = run.wait_line(b"recording started")
    time.sleep(max(0.0, t0 + 1.0 - time.monotonic()) if t0 else 0)
    t_kill = time.monotonic()
    mic.stop("kill")
    got = run.wait_line(b"capture interrupted", 15.0)
    size_at_interrupt = os.path.getsize(out) if os.path.exists(out) else -1
    if restart:
        mic.start()
        # Time for a silent reconnection to show, were there one: the file
        # grows again. Poll for it, up to a second.
        poll_until(lambda: os.path.getsize(out) > size_at_interrupt + 3200, 1.0)
    run.signal(signal.SIGTERM)
    status = run.finish()
    mic.stop()
    wav = Wav(out)
    gaps = tone_faults(wav.samples)
    reported = run.count(b"capture interrupted")
    # Everything up to the kill is kept; nothing after it sneaks in.
    kept_to_kill = (t_kill - run.t_spawn) - wav.seconds
    verdict_ok = status == (0 if wav.size > 64 else 6 if wav.size > 0 else 5)
    line = next((m for m in run.messages() if b"capture interrupted" in m), b"")
    return run, status, wav, gaps, reported, kept_to_kill, verdict_ok, line, got


def scenario_server_killed(work):
    run, status, wav, gaps, reported, missing, verdict_ok, line, _ = server_fault(
        work, "server-killed", restart=False)
    row("sound server killed mid-recording, then SIGTERM",
        "\"capture interrupted: ...\" once; valid WAV; verdict by size (status 0)",
        f"interrupted x{reported} ({text(line)!r}); {shown_status(status)}; {wav.describe()}; "
        f"{missing * 1000:.0f} ms before the kill missing; {describe_gaps(gaps)}",
        reported == 1 and wav.exact and not gaps and verdict_ok and status == 0)


def pactl(mic, *words):
    return subprocess.run(["pactl", *words], env=mic.env, capture_output=True, text=True,
                          timeout=30)


def other_source(mic):
    """A second source beside the microphone: the latent microphone's
    daemon has one; the monitor's gets a spare null sink."""
    other = MIC_KINDS[kind]["other"]
    if other is None:
        pactl(mic, "load-module", "module-null-sink", "sink_name=spare")
        other = "spare.monitor"
    return other


def scenario_source_removed(work):
    """The microphone's module unloaded mid-recording while another source
    exists: one line, the audio until then, nothing from the other source."""
    mic = Mic(work, "removed-" + kind, *MIC_KINDS[kind]["options"]).start()
    other_source(mic)
    out = os.path.join(work, "removed.wav")
    run = Run(mic, out)
    t0 = run.wait_line(b"recording started")
    time.sleep(max(0.0, t0 + 1.0 - time.monotonic()) if t0 else 0)
    t_removed = time.monotonic()
    modules = pactl(mic, "list", "short", "modules").stdout.splitlines()
    index = next((m.split("\t")[0] for m in modules if MIC_KINDS[kind]["module"] in m + " "), "")
    pactl(mic, "unload-module", index)
    got = run.wait_line(b"capture interrupted", 5.0)
    time.sleep(0.5)  # a silent switch to the other source would grow the file
    run.signal(signal.SIGTERM)
    status = run.finish()
    mic.stop()
    wav = Wav(out)
    line = next((m for m in run.messages() if b"capture interrupted" in m), b"")
    missing = (t_removed - run.t_spawn) - wav.seconds
    row("microphone removed mid-recording (its module unloaded, another source left), "
        "then SIGTERM",
        "\"capture interrupted: the microphone went away ...\" once; the audio until then "
        "(at most 200 ms short, nothing after); status 0",
        f"interrupted x{run.count(b'capture interrupted')} ({text(line)!r}); "
        f"{shown_status(status)}; {wav.describe()}; {missing * 1000:.0f} ms before the "
        f"removal missing",
        got is not None and run.count(b"capture interrupted") == 1
        and b"the microphone went away" in line and wav.exact and status == 0
        and -0.1 <= missing <= 0.2)


def scenario_default_changed(work):
    """Another default source chosen mid-recording: the recording stays with
    its microphone, whole, without a line."""
    mic = Mic(work, "default-" + kind, *MIC_KINDS[kind]["options"]).start()
    other = other_source(mic)
    out = os.path.join(work, "default.wav")
    run = Run(mic, out)
    t0 = run.wait_line(b"recording started")
    time.sleep(max(0.0, t0 + 0.5 - time.monotonic()) if t0 else 0)
    pactl(mic, "set-default-source", other)
    time.sleep(1.0)
    run.signal(signal.SIGTERM)
    status = run.finish()
    mic.stop()
    wav = Wav(out)
    gaps = tone_faults(wav.samples)
    d = own_deficit_ms(run, wav)
    row("default source changed to another microphone mid-recording, then SIGTERM",
        "no line; the tone continuous to the end; status 0; deficit <= 50 ms",
        f"{len(run.messages()) - 8} extra lines; {shown_status(status)}; {wav.describe()}; "
        f"{describe_gaps(gaps)}; deficit {d:.1f} ms from the first line",
        status == 0 and len(run.messages()) == 8 and wav.exact and not gaps and d <= 50)


def core_scenarios(work, mic_kind):
    """The core scenarios on another kind of microphone."""
    global kind
    kind = mic_kind
    mic = Mic(work, "mic-" + kind, *MIC_KINDS[kind]["options"])
    try:
        mic.start()
        scenario_baseline(mic, work)
        scenario_sigkill(mic, work)
        scenario_server_killed(work)
        scenario_source_removed(work)
        scenario_default_changed(work)
        scenario_cpu_hog(mic, work)
    finally:
        mic.stop()
        kind = "monitor"


def scenario_server_restarted(work):
    run, status, wav, gaps, reported, missing, verdict_ok, line, _ = server_fault(
        work, "server-restarted", restart=True)
    row("sound server restarted mid-recording, then SIGTERM",
        "\"capture interrupted: ...\" once, no silent reconnection; valid WAV; status 0",
        f"interrupted x{reported}; {shown_status(status)}; {wav.describe()}; "
        f"{missing * 1000:.0f} ms before the kill missing (negative: audio after it); "
        f"{describe_gaps(gaps)}",
        reported == 1 and wav.exact and not gaps and verdict_ok and status == 0
        and missing > -0.1)


def scenario_server_frozen(work):
    """Beyond the issue's table: a server that is alive but never answers."""
    mic = Mic(work, "server-frozen").start()
    out = os.path.join(work, "server-frozen.wav")
    run = Run(mic, out)
    t0 = run.wait_line(b"recording started")
    time.sleep(max(0.0, t0 + 1.0 - time.monotonic()) if t0 else 0)
    mic._testmic("freeze", mic.dir)
    run.signal(signal.SIGTERM)
    status = run.finish(60.0)
    took = time.monotonic() - run.signals[0][0]
    mic._testmic("thaw", mic.dir)
    mic.stop()
    wav = Wav(out)
    row("sound server frozen (SIGSTOP) at the stop",
        "verdict within 2 s; status 0; valid WAV",
        f"{shown_status(status)} after {took:.2f} s; {wav.describe()}; "
        f"{describe_gaps(tone_faults(wav.samples))}",
        status == 0 and took <= 2.0 and wav.exact)


def scenario_deleted(mic, work):
    out = os.path.join(work, "deleted.wav")
    run = Run(mic, out)
    t0 = run.wait_line(b"recording started")
    time.sleep(max(0.0, t0 + 0.5 - time.monotonic()) if t0 else 0)
    os.unlink(out)
    time.sleep(0.2)
    run.signal(signal.SIGTERM)
    status = run.finish()
    size_line = [m for m in run.messages() if m.startswith(b"post-stop file size=")]
    row("output file deleted mid-recording", "size -1, status 5",
        f"{text(size_line[0]) if size_line else 'no size line'}; {shown_status(status)}; "
        f"re-created: {os.path.exists(out)}",
        status == 5 and size_line == [b"post-stop file size=-1 bytes"]
        and not os.path.exists(out))


class Mount:
    """A small tmpfs of our own, unmounted whatever happens."""

    def __init__(self, path, options):
        self.path = path
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path], check=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        subprocess.run(["umount", self.path], check=False)


def scenario_disk_full(mic, work):
    with Mount(os.path.join(work, "full"), "size=96k,mode=755") as disk:
        out = os.path.join(disk.path, "full.wav")
        run = Run(mic, out)
        got = run.wait_line(b"capture interrupted", 60.0)
        run.signal(signal.SIGTERM)
        status = run.finish()
        wav = Wav(out)
        gaps = tone_faults(wav.samples)
        on_disk = os.path.getsize(out) if os.path.exists(out) else -1
        claimed = [m for m in run.messages() if m.startswith(b"post-stop file size=")]
        line = next((m for m in run.messages() if b"capture interrupted" in m), b"")
        verdict = run.last()
        claim_ok = (claimed == [f"post-stop file size={on_disk} bytes".encode()]
                    and (status != 0 or verdict == f"clean stop, {on_disk} bytes captured".encode()))
        row("disk fills mid-recording (96 KiB tmpfs)",
            "interrupted line naming the reason; what fit kept, valid WAV; "
            "verdict claims no more than is on disk",
            f"{text(line)!r}; {shown_status(status)}; {wav.describe()}; on disk {on_disk} B, "
            f"{text(claimed[0]) if claimed else 'no size line'}; {describe_gaps(gaps)}",
            got is not None and b"No space left on device" in line and wav.exact
            and not gaps and claim_ok and status == 0 and run.count(b"capture interrupted") == 1)


def scenario_disk_full_at_start(mic, work):
    with Mount(os.path.join(work, "fullstart"), "size=16k,mode=755") as disk:
        filler = os.path.join(disk.path, "filler")
        with open(filler, "wb") as f:
            try:
                f.write(b"\0" * 65536)
            except OSError:
                pass  # full, as intended
        out = os.path.join(disk.path, "a.wav")
        run = Run(mic, out)
        status = run.finish()
        left = os.path.lexists(out)
        messages = run.messages()
        reason = messages[-2] if len(messages) >= 2 else b""
        row("disk already full when recording starts (16 KiB tmpfs)",
            "status 3 (record() failed) after a line with the path and the reason; "
            "nothing created",
            f"{shown_status(status)}; {text(reason)!r}; {text(run.last())[:40]!r}; "
            f"{'EMPTY FILE LEFT BEHIND' if left else 'nothing created'}",
            status == 3 and not left and reason.startswith(b'cannot write "' + out.encode())
            and b"No space left on device" in reason)


def scenario_paths(mic, work):
    base = os.path.join(work, "paths")
    os.makedirs(base)
    os.chmod(work, 0o755)
    os.chmod(base, 0o755)
    fifo = os.path.join(base, "fifo.wav")
    os.mkfifo(fifo)
    device = os.path.join(base, "device.wav")
    os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # like /dev/null
    dangling = os.path.join(base, "dangling.wav")
    os.symlink(os.path.join(base, "nowhere", "target.wav"), dangling)
    dangling_target = os.path.join(base, "dangling-target.wav")
    os.symlink(dangling_target, os.path.join(base, "dangling2.wav"))
    os.mkdir(os.path.join(base, "dir.wav"))
    locked = os.path.join(base, "locked")
    os.mkdir(locked, 0o755)
    kept = os.path.join(base, "kept.wav")
    with open(kept, "wb") as f:
        f.write(b"precious")
    os.chmod(kept, 0o644)
    long_dir = os.path.join(base, "long")
    # A path of exactly PATH_MAX bytes (no room left for the NUL) and one
    # byte shorter (the longest that can be opened).
    path_max = os.pathconf("/", "PC_PATH_MAX")
    longest = make_long_path(long_dir, path_max - 1)
    too_long = longest[:-len("x.wav")] + "xy.wav"
    long_name = os.path.join(base, "n" * 256 + ".wav")

    ro = Mount(os.path.join(work, "ro"), "size=64k,ro,mode=755")
    try:
        cases = [
            # (scenario, operand, user, expected status, reason in the error)
            ("missing directory", os.path.join(base, "no-such-dir", "a.wav"), None, 4,
             "No such file or directory"),
            ("a directory", os.path.join(base, "dir.wav"), None, 4, "Is a directory"),
            ("read-only file system", os.path.join(ro.path, "a.wav"), None, 4,
             "Read-only file system"),
            ("no write permission (directory, as nobody)", os.path.join(locked, "a.wav"),
             "nobody", 4, "Permission denied"),
            ("no write permission (existing file, as nobody)", kept, "nobody", 4,
             "Permission denied"),
            ("existing FIFO", fifo, None, 4, "not a regular file"),
            ("existing device node", device, None, 4, "not a regular file"),
            ("dangling symlink (missing directory)", dangling, None, 4, "symbolic link"),
            ("dangling symlink (missing file)", os.path.join(base, "dangling2.wav"), None, 4,
             "symbolic link"),
            ("name with a line feed", os.path.join(base, "line\nfeed.wav"), None, 0, None),
            ("name with non-UTF-8 bytes", os.fsdecode(os.path.join(base, "caf").encode()
                                                      + b"\xe9\xff.wav"), None, 0, None),
            (f"path of PATH_MAX-1 ({path_max - 1}) bytes", longest, None, 0, None),
            (f"path of PATH_MAX ({path_max}) bytes", too_long, None, 4, "File name too long"),
            ("file name of 260 bytes", long_name, None, 4, "File name too long"),
            ("empty operand", "", None, 4, "only .wav"),
        ]
        for scenario, operand, user, expected, reason in cases:
            path_case(mic, work, scenario, operand, user, expected, reason)
    finally:
        ro.__exit__()
    row_ok = os.path.exists(kept) and open(kept, "rb").read() == b"precious"
    if not row_ok:
        row("existing unwritable file left untouched", "content unchanged", "CHANGED", False)
    if os.path.lexists(dangling_target):
        row("dangling symlink target not created", "nothing created", "CREATED", False)


def make_long_path(root, length):
    """Creates directories so that root/.../x.wav is `length` bytes long."""
    os.makedirs(root)
    path = root
    fd = os.open(root, os.O_RDONLY)
    while len(path) + 1 + len("x.wav") < length:
        room = length - len(path) - 1 - len("x.wav") - 1
        name = "d" * max(1, min(200, room))
        os.mkdir(name, dir_fd=fd)
        next_fd = os.open(name, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = next_fd
        path = path + "/" + name
    os.close(fd)
    path += "/x.wav"
    if len(path) != length:
        # Fill the last component to the exact length.
        path = path[:-len("x.wav")] + "x" * (length - len(path)) + "x.wav"
    return path


def listing(path):
    """Every name under `path` (but not inside the long tree), for "nothing created"."""
    names = set()
    for dirpath, dirnames, filenames in os.walk(path):
        dirnames[:] = [d for d in dirnames if d != "long"]
        names.update(os.path.join(dirpath, n) for n in dirnames + filenames)
    return names


def path_case(mic, work, scenario, operand, user, expected, reason):
    before = listing(os.path.join(work, "paths")) | listing(os.path.join(work, "ro"))
    existed = os.path.lexists(operand) if operand else True
    run = Run(mic, operand, user=user)
    if expected == 0:
        run.wait_line(b"recording started")
        time.sleep(0.3)
        run.signal(signal.SIGTERM)
    # A failing start ends by itself; runuser, if any, passes the status on.
    status = run.finish()
    after = listing(os.path.join(work, "paths")) | listing(os.path.join(work, "ro"))
    last = run.last()
    encoded = os.fsencode(operand)
    if expected == 0:
        wav = Wav(operand)
        created = os.path.exists(operand)
        row(f"output path: {scenario}", "status 0; the file at exactly that name; valid WAV",
            f"{shown_status(status)}; {wav.describe()}; {text(last)!r}",
            status == 0 and created and wav.exact)
        if created:
            os.unlink(operand)
        return
    names_path = encoded in last if operand else os.fsencode(f'"{work}"') in last
    created = (after - before) or (not existed and os.path.lexists(operand))
    observed = f"{shown_status(status)}; {text(last)[:160]!r}"
    if created:
        observed += f"; CREATED {sorted(after - before)[:2]}"
    row(f"output path: {scenario}",
        f"status 4; error names the path and \"{reason}\"; nothing created",
        observed,
        status == 4 and last.startswith(b"recorder init failed: ") and names_path
        and reason.encode() in last and not created)


def scenario_burst(mic, work):
    out = os.path.join(work, "burst.wav")
    run = Run(mic, out)
    t0 = run.wait_line(b"recording started")
    time.sleep(max(0.0, t0 + 0.5 - time.monotonic()) if t0 else 0)
    for i in range(100):
        run.signal(signal.SIGTERM if i % 2 == 0 else signal.SIGINT)
    status = run.finish()
    stops, sizes = run.count(b"stopping (reason="), run.count(b"post-stop file size=")
    verdicts = run.count(b"clean stop, ") + run.count(b"empty WAV (") + run.count(b"no audio")
    wav = Wav(out)
    row("100 SIGTERM/SIGINT in a burst after \"recording started\"",
        "exactly one stop and one verdict; status 0; valid WAV",
        f"{stops} stopping, {sizes} size, {verdicts} verdict lines; {shown_status(status)}; "
        f"{wav.describe()}",
        stops == 1 and sizes == 1 and verdicts == 1 and status == 0 and wav.exact)


def sigterm_state(pid):
    """(ignored, blocked-or-pending) for SIGTERM in the main thread, or None."""
    try:
        fields = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status"))
    except (OSError, ValueError):
        return None
    bit = 1 << (signal.SIGTERM - 1)
    return (bool(int(fields["SigIgn"], 16) & bit), bool(int(fields["SigBlk"], 16) & bit))


def scenario_startup_sigterm(mic, work, startup):
    points = 40
    outcomes = {"killed before its handler existed": 0, "handled after recording started": 0,
                "lost in the ignore window": 0}
    faults = []
    for i in range(points):
        delay = startup * 1.3 * i / (points - 1)
        out = os.path.join(work, f"startup-{i}.wav")
        run = Run(mic, out)
        time.sleep(max(0.0, run.t_spawn + delay - time.monotonic()))
        before = sigterm_state(run.proc.pid)
        run.signal(signal.SIGTERM)
        after = sigterm_state(run.proc.pid)
        started = run.wait_line(b"recording started", START_TIMEOUT)
        stopping = run.wait_line(b"stopping (reason=SIGTERM)", 5.0 if started else 0.5)
        lost = False
        if started is not None and stopping is None and run.proc.poll() is None:
            # Never handled: allowed only while SIGTERM was ignored and not
            # yet blocked for its source.
            lost = True
            run.signal(signal.SIGTERM)
        status = run.finish()
        messages = run.messages()
        if status == -signal.SIGTERM and all(m.startswith(b"starting (") for m in messages):
            outcomes["killed before its handler existed"] += 1
        elif lost and status == 0 and (after is None or after == (True, False)
                                       or before != (True, True)):
            outcomes["lost in the ignore window"] += 1
        elif (not lost and started is not None and stopping is not None and stopping >= started
              and status in (0, 5, 6) and run.count(b"stopping (") == 1):
            outcomes["handled after recording started"] += 1
        else:
            faults.append(f"at {delay * 1000:.0f} ms: {shown_status(status)}, "
                          f"lines {[text(m)[:40] for m in messages]}, lost={lost}, "
                          f"state {before}->{after}")
    observed = ", ".join(f"{n} {k}" for k, n in outcomes.items())
    if faults:
        observed += f"; {len(faults)} OTHER: " + "; ".join(faults[:3])
    row(f"SIGTERM during start-up at {points} points from spawn to "
        f"{startup * 1.3 * 1000:.0f} ms",
        "each run: killed before the handler exists, lost only while ignored, "
        "or handled once after \"recording started\"; no crash, no hang, no status 8",
        observed, not faults)


def cpu_hogs():
    hogs = [subprocess.Popen(["/usr/bin/python3", "-c", "while True: pass"])
            for _ in range(os.cpu_count() or 2)]
    return hogs


BACK_TO_BACK_RUNS = 50
BACK_TO_BACK_HOLD = 1.0
SILENT_START_MS = 100


def silent_start_ms(samples):
    """Milliseconds before the tone (half scale) is first heard."""
    heard = np.nonzero(np.abs(samples.astype(np.int32)) > 300)[0]
    return (heard[0] if len(heard) else len(samples)) * 1000 / RATE


def back_to_back(recorder, env, work, cwd):
    """Presses spawned the moment the previous recorder exited, 1 s holds;
    how many files are silent for over 100 ms from the start."""
    silent = []
    for i in range(BACK_TO_BACK_RUNS):
        out = os.path.join(work, f"b2b-{recorder[0]}-{i}.wav")
        proc = subprocess.Popen(recorder[1] + [out], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=env, cwd=cwd)
        time.sleep(BACK_TO_BACK_HOLD)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=EXIT_TIMEOUT)
        wav = Wav(out)
        lead = silent_start_ms(wav.samples)
        if lead > SILENT_START_MS:
            silent.append(f"#{i} {lead:.0f} of {wav.seconds * 1000:.0f} ms")
        os.unlink(out)
    return silent


def scenario_back_to_back(work):
    """Presses on the PipeWire microphone, each the moment the previous
    recorder exited (a recorder that switches the graph's quantum now and
    then got a whole recording of silence), with the peers beside the tool
    for comparison: pw-record natively, and parecord with the tool's 40 ms
    fragment and with 10 ms through pipewire-pulse."""
    mic = pw_mic(work, "pw-b2b")
    native = dict(mic.env, PIPEWIRE_RUNTIME_DIR=os.path.join(mic.dir, "runtime"))
    parecord = ["parecord", "--rate=16000", "--channels=1", "--format=s16le", "--file-format=wav"]
    recorders = [
        ("tavrik-mic", [args.binary], True),
        ("pw-record", ["pw-record", "--rate=16000", "--channels=1", "--format=s16"], False),
        ("parecord --latency-msec=40", parecord[:1] + ["--latency-msec=40"] + parecord[1:], False),
        ("parecord --latency-msec=10", parecord[:1] + ["--latency-msec=10"] + parecord[1:], False),
    ]
    try:
        for name, command, ours in recorders:
            silent = back_to_back((name.replace(" ", "").replace("-", ""), command), native,
                                  work, mic.workdir)
            observed = f"{len(silent)} of {BACK_TO_BACK_RUNS} silent from the start"
            if silent:
                observed += ": " + ", ".join(silent[:5])
            row(f"back-to-back: {name}, {BACK_TO_BACK_RUNS} presses on PipeWire",
                "none silent for over 100 ms from the start" if ours else "(peer, for comparison)",
                observed, not silent or not ours)
    finally:
        mic.stop()


def scenario_cpu_hog(mic, work):
    out = os.path.join(work, "hog.wav")
    hogs = cpu_hogs()
    try:
        time.sleep(0.5)  # the hogs are spinning
        run = Run(mic, out)
        time.sleep(max(0.0, run.t_spawn + 10.0 - time.monotonic()))
        run.signal(signal.SIGTERM)
        status = run.finish()
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()
    wav = Wav(out)
    gaps = tone_faults(wav.samples)
    d = own_deficit_ms(run, wav)
    row(f"both cores saturated by {len(hogs)} CPU hogs, 10 s recording",
        "no gap in the tone; deficit <= 20 ms (from the tool's first line to the stop)",
        f"{shown_status(status)}; {wav.describe()}; {describe_gaps(gaps)}; deficit {d:.1f} ms "
        f"({deficit_ms(run, wav):.1f} ms from spawn; exec took {exec_ms(run):.0f} ms)",
        status == 0 and wav.exact and not gaps and d <= 20)


def scenario_two(mic, work):
    outs = [os.path.join(work, f"two-{i}.wav") for i in range(2)]
    runs = [Run(mic, out) for out in outs]
    starts = [run.wait_line(b"recording started") for run in runs]
    if all(starts):
        time.sleep(max(0.0, max(starts) + 2.0 - time.monotonic()))
    for run in runs:
        run.signal(signal.SIGTERM)
    statuses = [run.finish() for run in runs]
    wavs = [Wav(out) for out in outs]
    gaps = [tone_faults(w.samples) for w in wavs]
    row("two instances recording to two files at once", "two valid files, both status 0",
        "; ".join(f"{shown_status(s)}, {w.describe()}, {describe_gaps(g)}"
                  for s, w, g in zip(statuses, wavs, gaps)),
        all(s == 0 for s in statuses) and all(w.exact for w in wavs) and not any(gaps))


def rss_kib(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        return None
    return None


def scenario_long(mic, work, seconds, pipewire=False):
    """The long recording. On PipeWire pw-record records the same source
    beside it, so that what the source itself loses (its clock, a starved
    feeder) shows apart from what the tool loses."""
    out = os.path.join(work, "long.wav")
    run = Run(mic, out)
    peer = None
    if pipewire:
        peer_out = os.path.join(work, "long-pw-record.wav")
        peer = subprocess.Popen(
            ["pw-record", "--rate=16000", "--channels=1", "--format=s16", peer_out],
            env=dict(mic.env, PIPEWIRE_RUNTIME_DIR=os.path.join(mic.dir, "runtime")),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t0 = run.wait_line(b"recording started")
    poll_until(lambda: time.monotonic() >= t0 + 1.0, 5.0, 0.05)
    first = rss_kib(run.proc.pid)
    peak = first
    while time.monotonic() < t0 + seconds:
        time.sleep(min(5.0, max(0.0, t0 + seconds - time.monotonic())))
        peak = max(peak, rss_kib(run.proc.pid) or 0)
    run.signal(signal.SIGTERM)
    status = run.finish(120)
    wav = Wav(out)
    gaps = pw_gaps(wav) if pipewire else tone_faults(wav.samples)
    off = deficit_ms(run, wav, t0)
    observed = (f"{shown_status(status)}; {wav.describe()}; RSS {first} KiB at 1 s, peak "
                f"{peak} KiB; clock minus file {off:.1f} ms; {describe_gaps(gaps)}")
    if peer is not None:
        peer.send_signal(signal.SIGTERM)
        peer.wait(60)
        peer_wav = Wav(peer_out)
        observed += (f"; pw-record on the same source: {peer_wav.describe()}, "
                     f"{describe_gaps(pw_gaps(peer_wav))}")
    row(f"{'PipeWire: ' if pipewire else ''}a {seconds / 60:.0f}-minute recording",
        "RSS flat after the first second; samples within 50 ms of the clock",
        observed,
        status == 0 and wav.exact and not gaps and abs(off) <= 50 and peak - first <= 256)


# --- main -----------------------------------------------------------------------------


# --- the PipeWire microphone ---------------------------------------------------
# The core scenarios again on a private PipeWire daemon reached through
# pipewire-pulse (testmic.sh --server pipewire: real-time data threads, and a
# microphone that spa-alsa drives as a sound card), where audio waits in the
# device, the graph's quantum and pipewire-pulse's fragment, plus
# pipewire-pulse stalling for 20 ms twice in a recording. pw-record, which
# does not go through pipewire-pulse, records beside the tool where the
# graph itself may be at fault.


def pw_gaps(wav):
    """tone_faults from the tone's onset: a PipeWire recording may begin with
    a quantum of zeros, which is the head, not a break."""
    x = wav.samples
    loud = np.nonzero(np.abs(x.astype(np.int32)) > 1000)[0] if len(x) else []
    return tone_faults(x[loud[0]:] if len(loud) else x)


def pw_share(wav, hz):
    """The share of the file's periods that last one period of `hz`."""
    x = wav.samples.astype(np.int32)
    rising = np.nonzero((x[:-1] < 0) & (x[1:] >= 0))[0] if len(x) > 1 else []
    periods = np.diff(rising)
    if len(periods) == 0:
        return 0.0
    return float(np.mean(np.abs(periods - RATE / hz) <= 0.1 * RATE / hz))


def pw_mic(work, name):
    return Mic(work, name, "--server", "pipewire").start()


def pw_pulse_pid(mic):
    with open(os.path.join(mic.dir, "pulse.pid")) as f:
        return int(f.read())


def scenario_pw_baseline(mic, work):
    out = os.path.join(work, "pw-baseline.wav")
    run, status, _ = record(mic, out, 2.0)
    wav = Wav(out)
    gaps = pw_gaps(wav)
    row("PipeWire: baseline, 2 s recording, SIGTERM", "status 0; valid WAV; tone continuous",
        f"{shown_status(status)}; {wav.describe()}; {describe_gaps(gaps)}; "
        f"deficit {deficit_ms(run, wav):.1f} ms from spawn",
        status == 0 and wav.exact and not gaps)


def scenario_pw_sigkill(mic, work):
    out = os.path.join(work, "pw-sigkill.wav")
    run = Run(mic, out)
    run.wait_line(b"recording started")
    time.sleep(max(0.0, run.t_spawn + 1.0 - time.monotonic()))
    run.signal(signal.SIGKILL)
    status = run.finish()
    wav = Wav(out)
    row("PipeWire: SIGKILL 1 s after spawn", "valid WAV with the audio so far",
        f"{shown_status(status)}; {wav.describe()}; {describe_gaps(pw_gaps(wav))}",
        wav.exact and wav.seconds >= 0.5)


def pw_record(mic, out):
    """pw-record on the same microphone, straight from the graph."""
    return subprocess.Popen(["pw-record", "--rate=16000", "--channels=1", "--format=s16", out],
                            env=dict(mic.env, PIPEWIRE_RUNTIME_DIR=os.path.join(mic.dir, "runtime")),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def scenario_pw_stall(mic, work, runs=8):
    """pipewire-pulse stopped for 20 ms at 1 s and 2 s of a 3 s recording,
    pw-record recording the same microphone beside the tool: a break in
    both files is the graph's, one in the tool's alone is pipewire-pulse's
    or the tool's."""
    pid = pw_pulse_pid(mic)
    broken, peer_broken, details = 0, 0, []
    for i in range(runs):
        out, peer_out = (os.path.join(work, f"pw-stall-{i}{s}.wav") for s in ("", "-peer"))
        peer = pw_record(mic, peer_out)
        run = Run(mic, out)
        for at in (1.0, 2.0):
            time.sleep(max(0.0, run.t_spawn + at - time.monotonic()))
            os.kill(pid, signal.SIGSTOP)
            time.sleep(0.020)
            os.kill(pid, signal.SIGCONT)
        time.sleep(max(0.0, run.t_spawn + 3.0 - time.monotonic()))
        run.signal(signal.SIGTERM)
        status = run.finish()
        peer.send_signal(signal.SIGTERM)
        peer.wait(EXIT_TIMEOUT)
        wav, peer_wav = Wav(out), Wav(peer_out)
        gaps, peer_gaps = pw_gaps(wav), pw_gaps(peer_wav)
        broken += bool(gaps) or status != 0 or not wav.exact
        peer_broken += bool(peer_gaps)
        details.append(f"{shown_status(status)}, {wav.seconds:.2f} s, {describe_gaps(gaps)}"
                       f" (pw-record: {describe_gaps(peer_gaps)})")
    row(f"PipeWire: pipewire-pulse stalls 20 ms twice in a 3 s recording ({runs} runs, "
        "pw-record beside)",
        "no break in the tone", f"tavrik-mic {broken} of {runs} broken, pw-record "
        f"{peer_broken} of {runs}; " + "; ".join(details),
        broken == 0)


def scenario_pw_server_killed(work):
    mic = pw_mic(work, "pw-killed")
    out = os.path.join(work, "pw-killed.wav")
    run = Run(mic, out)
    t0 = run.wait_line(b"recording started")
    time.sleep(max(0.0, t0 + 1.0 - time.monotonic()) if t0 else 0)
    t_kill = time.monotonic()
    mic.stop("kill")
    run.wait_line(b"capture interrupted", 15.0)
    run.signal(signal.SIGTERM)
    status = run.finish()
    wav = Wav(out)
    reported = run.count(b"capture interrupted")
    missing = (t_kill - run.t_spawn) - wav.seconds
    row("PipeWire: pipewire, WirePlumber and pipewire-pulse killed mid-recording, then SIGTERM",
        "\"capture interrupted: ...\" once; valid WAV; status 0",
        f"interrupted x{reported}; {shown_status(status)}; {wav.describe()}; "
        f"{missing * 1000:.0f} ms before the kill missing; {describe_gaps(pw_gaps(wav))}",
        reported == 1 and wav.exact and status == 0)


def scenario_pw_source_removed(work):
    mic = pw_mic(work, "pw-removed")
    # The other microphone is a pw-cat-fed node (testmic.sh add-source): a
    # second device cannot be plugged in on demand.
    mic._testmic("add-source", mic.dir, "other", "880")
    out = os.path.join(work, "pw-removed.wav")
    run = Run(mic, out)
    t0 = run.wait_line(b"recording started")
    time.sleep(max(0.0, t0 + 1.0 - time.monotonic()) if t0 else 0)
    mic._testmic("remove-source", mic.dir, "mic")
    t_gone = time.monotonic()
    run.wait_line(b"capture interrupted", 15.0)
    time.sleep(0.5)  # long enough for a switch to the other microphone to show
    run.signal(signal.SIGTERM)
    status = run.finish()
    mic.stop()
    wav = Wav(out)
    lines = [m for m in run.messages() if b"capture interrupted" in m]
    other = pw_share(wav, 880)
    row("PipeWire: the microphone's node destroyed mid-recording (another one exists)",
        "\"capture interrupted: the microphone went away (...)\" once; audio until then kept; "
        "never the other microphone; status 0",
        f"{[text(m) for m in lines]}; {shown_status(status)}; {wav.describe()} "
        f"(removal done {t_gone - run.t_spawn:.2f} s after spawn); "
        f"{other:.1%} of the periods at 880 Hz",
        len(lines) == 1 and b"the microphone went away (" in lines[0] and status == 0
        and wav.exact and other < 0.01 and 0.5 <= wav.seconds <= t_gone - run.t_spawn + 0.1)


def scenario_pw_default_changed(work):
    mic = pw_mic(work, "pw-default")
    mic._testmic("add-source", mic.dir, "other", "880")
    out = os.path.join(work, "pw-default.wav")
    run = Run(mic, out)
    t0 = run.wait_line(b"recording started")
    time.sleep(max(0.0, t0 + 1.0 - time.monotonic()) if t0 else 0)
    subprocess.run(["pactl", "set-default-source", "other"], env=mic.env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    run.signal(signal.SIGTERM)
    status = run.finish()
    mic.stop()
    wav = Wav(out)
    other = pw_share(wav, 880)
    gaps = pw_gaps(wav)
    row("PipeWire: the default source changed to another microphone mid-recording",
        "no line; the microphone it started with, nothing lost; status 0",
        f"{run.count(b'capture interrupted')} interruption lines; {shown_status(status)}; "
        f"{wav.describe()}; deficit {deficit_ms(run, wav):.0f} ms; {other:.1%} of the periods "
        f"at 880 Hz; {describe_gaps(gaps)}",
        run.count(b"capture interrupted") == 0 and status == 0 and wav.exact and other < 0.01
        and not gaps)


def scenario_pw_cpu_hog(mic, work):
    """With the cores saturated PipeWire's own graph (real-time threads, as
    on a desktop) can still break: pw-record records the same source at the
    same time, so a break of the source shows in both files."""
    out, peer_out = os.path.join(work, "pw-hog.wav"), os.path.join(work, "pw-hog-peer.wav")
    hogs = cpu_hogs()
    try:
        time.sleep(0.5)
        peer = pw_record(mic, peer_out)
        run = Run(mic, out)
        time.sleep(max(0.0, run.t_spawn + 10.0 - time.monotonic()))
        run.signal(signal.SIGTERM)
        status = run.finish()
        peer.send_signal(signal.SIGTERM)
        peer.wait()
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()
    wav, peer_wav = Wav(out), Wav(peer_out)
    gaps, peer_gaps = pw_gaps(wav), pw_gaps(peer_wav)
    row(f"PipeWire: both cores saturated by {len(hogs)} CPU hogs, 10 s recording",
        "no gap in the tone, or none beyond those of pw-record on the same source",
        f"{shown_status(status)}; {wav.describe()}; {describe_gaps(gaps)}; "
        f"deficit {deficit_ms(run, wav):.1f} ms from spawn; pw-record: {describe_gaps(peer_gaps)}",
        status == 0 and wav.exact and (not gaps or len(gaps) <= len(peer_gaps)))


def scenarios_pipewire(work):
    mic = pw_mic(work, "pw")
    try:
        scenario_pw_baseline(mic, work)
        scenario_pw_sigkill(mic, work)
        scenario_pw_stall(mic, work)
        scenario_pw_cpu_hog(mic, work)
    finally:
        mic.stop()
    scenario_pw_server_killed(work)
    scenario_pw_source_removed(work)
    scenario_pw_default_changed(work)


# --- without a sound server: ALSA's default device ------------------------


def alsa_device(work, name, device):
    """An ALSA configuration (testmic.sh alsa-config) and the environment that
    runs the tool on it with no reachable sound server; for "tone" also the
    daemon its pulse plugin reads."""
    mic = Mic(work, name)
    if device == "tone":
        mic.start()
    mic._testmic("alsa-config", mic.dir, "--device", device)
    env = dict(mic.env, HOME=os.path.join(mic.dir, "alsa-home"),
               PULSE_SERVER="unix:" + os.path.join(mic.dir, "no-server"))
    return mic, env


def fault_shim(work):
    """tests/support/fault_shim.cpp, built for this run."""
    shim = os.path.join(work, "fault_shim.so")
    if not os.path.exists(shim):
        source = os.path.join(os.path.dirname(args.testmic), "fault_shim.cpp")
        cflags = subprocess.run(["pkg-config", "--cflags", "libpulse"], check=True,
                                capture_output=True, text=True).stdout.split()
        subprocess.run(["c++", "-shared", "-fPIC", "-O2", *cflags, "-o", shim, source, "-ldl"],
                       check=True)
    return shim


def scenario_alsa_null(work):
    mic, env = alsa_device(work, "alsa-null", "null")
    out = os.path.join(work, "alsa-null.wav")
    run = Run(mic, out, env=env)
    t0 = run.wait_line(b"recording started")
    time.sleep(max(0.0, t0 + 1.0 - time.monotonic()) if t0 else 0)
    run.signal(signal.SIGTERM)
    status = run.finish()
    answered = time.monotonic()
    took = answered - run.signals[0][0]
    wav = Wav(out)
    # The pacing's allowance grows until the stop is handled: the verdict
    # bounds that moment.
    passed_time = answered - run.t_spawn
    held = run.signals[0][0] - t0 if t0 else float("nan")
    row("ALSA null device (zeros faster than real time), 1 s, SIGTERM",
        "verdict within 1 s; status 0; file no longer than the time passed until the verdict "
        "+ 0.1% + 10 ms",
        f"{shown_status(status)} after {took:.2f} s; {wav.describe()}; "
        f"{held:.3f} s held, {passed_time:.3f} s passed",
        status == 0 and took <= 1.0 and wav.exact
        and wav.seconds <= passed_time * 1.001 + 0.010)


def scenario_alsa_blocking_open(work):
    for stop in (True, False):
        mic, env = alsa_device(work, f"alsa-frozen-{stop}", "tone")
        mic._testmic("freeze", mic.dir)
        out = os.path.join(work, f"alsa-frozen-{stop}.wav")
        run = Run(mic, out, env=env)
        if stop:
            run.wait_line(b"starting (output=")
            time.sleep(0.3)
            run.signal(signal.SIGTERM)
        status = run.finish(30.0)
        took = time.monotonic() - (run.signals[0][0] if stop else run.t_spawn)
        mic._testmic("thaw", mic.dir)
        mic.stop()
        if stop:
            row("ALSA open blocks (pulse plugin, server frozen), SIGTERM at 0.3 s",
                "verdict within 1 s; status 8", f"{shown_status(status)} after {took:.2f} s",
                status == 8 and took <= 1.0)
        else:
            row("ALSA open blocks (pulse plugin, server frozen), no stop",
                "given up: auth -1, status 3, within 6 s",
                f"{shown_status(status)} after {took:.2f} s; auth line "
                f"{text(next((m for m in run.messages() if b'auth=' in m), b''))!r}",
                status == 3 and took <= 6.0 and run.count(b"TCC mic auth=-1") == 1)


def scenario_alsa_suspend(work):
    mic, env = alsa_device(work, "alsa-suspend", "tone")
    env = dict(env, LD_PRELOAD=fault_shim(work), TAVRIK_FAULT_SUSPEND_AT_MS="500")
    out = os.path.join(work, "alsa-suspend.wav")
    run, status, t0 = record(mic, out, 1.5, env=env)
    mic.stop()
    wav = Wav(out)
    held = run.signals[0][0] - t0 if t0 else float("nan")
    row("ALSA suspend (-ESTRPIPE once at 0.5 s), 1.5 s",
        "resumed: no interruption line; status 0; length within 0.1 s of the hold",
        f"{shown_status(status)}; {wav.describe()}; held {held:.2f} s; "
        f"{run.count(b'capture interrupted')} interruption lines",
        status == 0 and wav.exact and abs(wav.seconds - held) <= 0.1
        and run.count(b"capture interrupted") == 0)


def scenario_alsa_busy(work):
    mic, env = alsa_device(work, "alsa-busy", "tone")
    env = dict(env, LD_PRELOAD=fault_shim(work), TAVRIK_FAULT_OPEN_ERRNO="16")
    out = os.path.join(work, "alsa-busy.wav")
    run = Run(mic, out, env=env)
    status = run.finish()
    mic.stop()
    row("ALSA device busy (EBUSY from the open)",
        "auth -1 (not denied); status 3; nothing created",
        f"{shown_status(status)}; {run.count(b'TCC mic auth=-1')} unknown-auth lines; "
        f"{'file left' if os.path.lexists(out) else 'nothing created'}",
        status == 3 and run.count(b"TCC mic auth=-1") == 1 and not os.path.lexists(out))


def scenarios_alsa(work):
    scenario_alsa_null(work)
    scenario_alsa_blocking_open(work)
    scenario_alsa_suspend(work)
    scenario_alsa_busy(work)


def write_results(started, elapsed):
    lines = [
        "# Fault table",
        "",
        f"Run on {started:%Y-%m-%d %H:%M} UTC by `bash bench/faults/run.sh"
        f"{' --long' if args.long else ''}`, {elapsed:.0f} s.",
        f"Machine: {socket.gethostname()}, {platform.platform()}, {os.cpu_count()} cores; "
        f"load average before the run {args.load_before}.",
        "",
        "| scenario | expected | observed | result |",
        "|---|---|---|---|",
    ]
    for scenario, expected, observed, passed in rows:
        cells = [c.replace("|", "\\|").replace("\n", "\\n") for c in (scenario, expected, observed)]
        lines.append(f"| {cells[0]} | {cells[1]} | {cells[2]} | {'pass' if passed else 'FAIL'} |")
    passed = sum(r[3] for r in rows)
    lines += [
        "",
        f"{passed} passed, {len(rows) - passed} failed",
        "",
        "How to read it: \"valid WAV\" means the RIFF and data sizes in the header describe "
        "exactly the bytes on disk (after a SIGKILL the header may describe one write less, "
        "which is shown). \"Tone continuous\" means every sample after the first 10 ms "
        "follows the 440 Hz sine's recurrence x[n] = 2cos(w)x[n-1] - x[n-2] within 64 and "
        "every 10 ms block carries the tone, so a dropped or zero-filled stretch shows. The "
        "deficit is the time between the tool's first line (or the spawn) and the stop signal "
        "that is not in the file; the exec and dynamic loading before the first line are the "
        "process start, shown apart.",
        "",
    ]
    os.makedirs(os.path.dirname(args.results), exist_ok=True)
    with open(args.results, "w") as f:
        f.write("\n".join(lines))
    return "\n".join(lines)


def link_from_readme(started):
    """Points the README's Faults section at the latest full run."""
    if not args.readme or args.only or not os.path.exists(args.readme):
        return
    readme = open(args.readme).read()
    start, end = "<!-- faults:start -->", "<!-- faults:end -->"
    if start not in readme or end not in readme:
        return
    passed = sum(r[3] for r in rows)
    link = os.path.relpath(args.results, os.path.dirname(args.readme))
    summary = (f"Latest run {started:%Y-%m-%d} on a {os.cpu_count()}-core "
               f"{platform.system()} machine: {passed} passed, {len(rows) - passed} failed. "
               f"The table: [{link}]({link}); rerun with `bash bench/faults/run.sh`.")
    before, rest = readme.split(start, 1)
    after = rest.split(end, 1)[1]
    with open(args.readme, "w") as f:
        f.write(f"{before}{start}\n{summary}\n{end}{after}")


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--testmic", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--readme", default="", help="README whose faults section links the table")
    parser.add_argument("--long", action="store_true", help="add the 1-hour recording")
    parser.add_argument("--long-seconds", type=float, default=3600.0)
    parser.add_argument("--long-on", choices=["pulseaudio", "pipewire"], default="pulseaudio",
                        help="the microphone of the long recording")
    parser.add_argument("--only", default="", help="comma-separated scenario groups")
    parser.add_argument("--mic-kind", action="append", choices=["latent", "none"],
                        help="every scenario runs on the null-sink monitor microphone; the "
                             "core ones (baseline, SIGKILL, server killed, microphone removed, "
                             "default changed, both cores busy) also on this kind of "
                             "tests/support/testmic.sh (default: latent; none: no other)")
    args = parser.parse_args()
    args.load_before = " ".join(open("/proc/loadavg").read().split()[:3])
    if os.geteuid() != 0:
        sys.exit("faults: needs root (tmpfs mounts, runuser)")

    started = datetime.datetime.now(datetime.timezone.utc)
    t_begin = time.monotonic()
    work = tempfile.mkdtemp(prefix="tavrik-faults.")
    os.chmod(work, 0o755)  # `nobody` must reach the socket and the paths
    mic = Mic(work, "mic")
    only = set(filter(None, args.only.split(",")))

    def wanted(name):
        return not only or name in only

    try:
        mic.start()
        startup = scenario_baseline(mic, work)
        if wanted("sigkill"):
            scenario_sigkill(mic, work)
        if wanted("stderr"):
            scenario_stderr(mic, work)
        if wanted("fds"):
            scenario_closed_fds(mic, work)
        if wanted("source"):
            scenario_source_removed(work)
            scenario_default_changed(work)
        if wanted("server"):
            scenario_server_killed(work)
            scenario_server_restarted(work)
            scenario_server_frozen(work)
        if wanted("deleted"):
            scenario_deleted(mic, work)
        if wanted("diskfull"):
            scenario_disk_full(mic, work)
            scenario_disk_full_at_start(mic, work)
        if wanted("paths"):
            scenario_paths(mic, work)
        if wanted("burst"):
            scenario_burst(mic, work)
        if wanted("startup"):
            scenario_startup_sigterm(mic, work, startup)
        if wanted("hog"):
            scenario_cpu_hog(mic, work)
        if wanted("two"):
            scenario_two(mic, work)
        if wanted("pipewire"):
            scenarios_pipewire(work)
        if wanted("back-to-back"):
            scenario_back_to_back(work)
        if wanted("alsa"):
            scenarios_alsa(work)
        if args.long and args.long_on == "pipewire":
            long_mic = pw_mic(work, "pw-long")
            try:
                scenario_long(long_mic, work, args.long_seconds, pipewire=True)
            finally:
                long_mic.stop()
        elif args.long:
            scenario_long(mic, work, args.long_seconds)
        for other_kind in args.mic_kind or ["latent"]:
            if other_kind != "none" and wanted("kinds"):
                core_scenarios(work, other_kind)
    finally:
        # Every daemon a scenario left running (one that failed half-way).
        for name in os.listdir(work):
            if os.path.exists(os.path.join(work, name, "daemon.pid")):
                Mic(work, name).stop()
        shutil.rmtree(work, ignore_errors=True)

    table = write_results(started, time.monotonic() - t_begin)
    link_from_readme(started)
    print()
    print(table)
    sys.exit(0 if all(r[3] for r in rows) else 1)


if __name__ == "__main__":
    main()
