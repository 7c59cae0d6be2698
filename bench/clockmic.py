"""A private microphone whose every sample tells when it was captured.

A PulseAudio daemon of its own (socket DIR/native, the user's server never
touched) with a null sink at 16 kHz mono s16le, the format every recorder
here asks for, so no server resampler touches the samples. A feeder plays a
counter into the sink (sample n = n mod 65536, as int16), and the sink's
monitor is the default source: the file's samples carry their own index.
A witness (parec, 5 ms fragments) reads the monitor all along and dates the
indices: sample n became available at `offset + n / 16000`, the offset
being the lower envelope of (arrival - index / rate) over the witness's
reads. That dates each file's first and last sample to within the
witness's latency (a few ms, the same for every recorder).

Used by bench/npm_bench.py; the daemon's command line (DIR/cli) also takes
load-module, for the late-first-audio remap source of bench/start_bench.py.
"""

import os
import shutil
import subprocess
import threading
import time

import numpy as np

RATE = 16000
WRAP = 1 << 16
FEED_CHUNK = 1600  # samples per write into the feeder: 100 ms


class ClockMicrophone:
    def __init__(self, directory):
        self.dir = directory
        self.env = dict(os.environ, PULSE_SERVER="unix:" + os.path.join(directory, "native"))
        # ALSA's default is the pulse plugin on this daemon, as on a desktop
        # whose ALSA default goes to the sound server (for sox and arecord).
        home = os.path.join(directory, "alsa-home")
        os.makedirs(home, exist_ok=True)
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write('pcm.!default {\n  type pulse\n  server "unix:%s"\n}\n'
                    'ctl.!default {\n  type pulse\n  server "unix:%s"\n}\n'
                    % ((os.path.join(directory, "native"),) * 2))
        self.env["HOME"] = home
        self.procs = []
        self.reads = []  # (arrival monotonic ns, absolute index of the read's last sample)
        self.breaks = []  # arrival ns of witness reads whose counter did not follow on

    def start(self, late=False):
        run = os.path.join(self.dir, "runtime")
        os.makedirs(run, exist_ok=True)
        daemon_env = dict(os.environ, HOME=os.path.join(self.dir, "alsa-home"),
                          XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=run)
        daemon_env.pop("PULSE_SERVER", None)
        log = open(os.path.join(self.dir, "daemon.log"), "w")
        self.procs.append(subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no", "--system=no",
             "--exit-idle-time=-1", "--high-priority=no", "--realtime=no",
             "--log-target=stderr",
             "-L", "module-native-protocol-unix socket=%s auth-anonymous=1"
             % os.path.join(self.dir, "native"),
             "-L", "module-null-sink sink_name=clock rate=16000 channels=1 format=s16le",
             "-L", "module-cli-protocol-unix socket=%s" % os.path.join(self.dir, "cli")],
            env=daemon_env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            start_new_session=True))
        for _ in range(400):
            if subprocess.run(["pactl", "info"], env=self.env, capture_output=True).returncode == 0:
                break
            time.sleep(0.025)
        else:
            raise SystemExit("clockmic: the daemon did not come up; see %s/daemon.log" % self.dir)
        subprocess.run(["pactl", "set-default-source", "clock.monitor"], env=self.env, check=True)
        fmt = ["--rate=16000", "--channels=1", "--format=s16le", "--raw"]
        feeder = subprocess.Popen(["pacat", "--playback", "--latency-msec=30", "-d", "clock", *fmt],
                                  env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(feeder)
        threading.Thread(target=self._feed, args=(feeder.stdin,), daemon=True).start()
        if late:
            return self
        return self.start_witness()

    def start_witness(self):
        """The witness, and a wait until the counter runs through the
        monitor in about real time. On a fresh daemon the first record
        stream waits over a second while the sink's start-up lead plays
        out (start(late=True) leaves that wait to the first recorder)."""
        fmt = ["--rate=16000", "--channels=1", "--format=s16le", "--raw"]
        witness = subprocess.Popen(["parec", "--latency-msec=5", "-d", "clock.monitor", *fmt],
                                   env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(witness)
        threading.Thread(target=self._witness, args=(witness.stdout,), daemon=True).start()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            time.sleep(0.2)
            if len(self.reads) > 100 and self.steady():
                return self
        raise SystemExit("clockmic: the counter does not reach the monitor in real time")

    def steady(self):
        """The last second of witness reads kept pace with the clock."""
        recent = [r for r in self.reads if r[0] > self.reads[-1][0] - 1e9]
        if len(recent) < 20:
            return False
        span_s = (recent[-1][0] - recent[0][0]) / 1e9
        got_s = (recent[-1][1] - recent[0][1]) / RATE
        return abs(got_s - span_s) < 0.05

    def _feed(self, pipe):
        n = 0
        try:
            while True:
                block = (np.arange(n, n + FEED_CHUNK) % WRAP).astype(np.uint16).astype("<u2")
                pipe.write(block.tobytes())
                n += FEED_CHUNK
        except (BrokenPipeError, ValueError, OSError):
            pass

    def _witness(self, pipe):
        fd = pipe.fileno()
        carry = b""
        last_value, index = None, None
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                return
            arrival = time.monotonic_ns()
            if not chunk:
                return
            chunk = carry + chunk
            usable = len(chunk) - len(chunk) % 2
            carry = chunk[usable:]
            values = np.frombuffer(chunk[:usable], dtype="<u2").astype(np.int64)
            if len(values) == 0:
                continue
            if index is None:
                index = int(values[0]) - 1
                last_value = int(values[0]) - 1
            steps = np.diff(np.concatenate(([last_value], values))) % WRAP
            if np.any(steps != 1):
                self.breaks.append(arrival)
            index += int(steps.sum())
            last_value = int(values[-1])
            self.reads.append((arrival, index))

    def offset_ns(self, around_ns, span_ns=3_000_000_000):
        """When sample 0 would have become available, from the witness's
        reads within span_ns of around_ns (the lower envelope: the read
        that waited least)."""
        near = [(t, i) for t, i in self.reads if abs(t - around_ns) < span_ns]
        if not near:
            return None
        return min(t - i * 1e9 / RATE for t, i in near)

    def breaks_near(self, start_ns, end_ns):
        return sum(1 for t in self.breaks if start_ns - 1e8 <= t <= end_ns + 1e8)

    def date(self, values, expected_first_ns, offset_ns):
        """Dates a file's samples (int16 values as read). A recorder that
        resamples or dithers (sox) leaves the counter a sample or two off
        here and there, and one may pad the start with zeros (PvRecorder):
        so the file's first real sample is the first non-zero one, and the
        index of each end is the median fit of (value - position) over the
        50 ms there, its wrap chosen nearest to when it was expected.
        Returns (index of the first real sample, index after the last
        sample, leading zeros, samples missing inside the file (negative:
        samples added, e.g. a resampler's priming))."""
        v = values.astype(np.int64) & (WRAP - 1)
        nonzero = np.flatnonzero(v)
        lead = int(nonzero[0]) if len(nonzero) else len(v)
        if lead == 1 and len(v) > 1 and v[1] == 1:
            lead = 0  # the counter's own 0, not padding: it never holds 0 twice
        if len(v) - lead < 2:
            return None
        window = min(800, (len(v) - lead) // 2 or 1)
        pos = np.arange(len(v))
        c_first = circular_median((v[lead:lead + window] - pos[lead:lead + window]) % WRAP)
        c_last = circular_median((v[-window:] - pos[-window:]) % WRAP)
        inside = ((c_last - c_first + WRAP // 2) % WRAP) - WRAP // 2
        guess = (expected_first_ns - offset_ns) * RATE / 1e9
        first = (c_first + lead) % WRAP
        first += WRAP * round((guess - first) / WRAP)
        after_last = first - lead + inside + len(v)
        return first, after_last, lead, inside

    def moment_ns(self, index, offset_ns):
        return offset_ns + index * 1e9 / RATE

    def stop(self):
        for proc in reversed(self.procs):
            try:
                os.killpg(proc.pid, 15)
            except OSError:
                pass
        for proc in self.procs:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, 9)
        shutil.rmtree(os.path.join(self.dir, "runtime"), ignore_errors=True)


def circular_median(d):
    """The median of values on a circle of WRAP, for values that gather
    near one point (a wrap between them must not split them)."""
    ref = int(d[len(d) // 2])
    spread = ((d - ref + WRAP // 2) % WRAP) - WRAP // 2
    return int(round(ref + float(np.median(spread)))) % WRAP
