'use strict';
// One press of push-to-talk with one npm recorder, as an editor extension
// does it: start, wait for the package's ready signal, hold, release, wait
// until the file is complete. Prints one JSON line with the moments (in
// CLOCK_MONOTONIC nanoseconds, the clock of process.hrtime and of Python's
// time.monotonic_ns), the worst event-loop delay, CPU and memory; the
// harness (bench/npm_bench.py) dates the file's samples and does the rest.
//
//   node press.js RECORDER OUT.wav HOLD_MS [TAVRIK_BINARY]
//
// RECORDER: tavrik-mic, tavrik-mic-streaming, pvrecorder, lpcm16-sox,
// lpcm16-arecord. The packages are loaded before the press: an extension
// loads them once, not per press.

const fs = require('fs');
const path = require('path');
const { monitorEventLoopDelay } = require('perf_hooks');

const [name, out, holdArg, binary] = process.argv.slice(2);
const holdMs = Number(holdArg);
const now = () => process.hrtime.bigint();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function statusField(pid, field) {
  try {
    const line = fs
      .readFileSync(`/proc/${pid}/status`, 'utf8')
      .split('\n')
      .find((l) => l.startsWith(field + ':'));
    return line ? Number(line.split(/\s+/)[1]) : null;
  } catch {
    return null; // the process has gone
  }
}

// CPU time of the children this process has reaped, in ms (clock ticks of
// 10 ms: coarse, so the harness takes medians over presses).
function reapedChildrenCpuMs() {
  const stat = fs.readFileSync('/proc/self/stat', 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[13]) + Number(fields[14])) * 10; // cutime, cstime
}

const clientDir = path.resolve(__dirname, '../../clients/node');
const rssBeforeLoad = statusField(process.pid, 'VmRSS');

// Each adapter: start() -> { ready: Promise, pid(), release(): Promise<info> }.
const adapters = {
  'tavrik-mic': () => tavrik(false),
  'tavrik-mic-streaming': () => tavrik(true),
  pvrecorder: () => pvrecorder(),
  'lpcm16-sox': () => lpcm16('sox'),
  'lpcm16-arecord': () => lpcm16('arecord'),
};

function tavrikStreams(client) {
  const source = fs.readFileSync(require.resolve(clientDir), 'utf8');
  return typeof client.startRecording === 'function' && source.includes('onAudio');
}

function tavrik(streaming) {
  const client = require(clientDir);
  if (streaming && !tavrikStreams(client)) {
    return { skip: 'the client on this tree has no onAudio (streaming) option' };
  }
  return {
    start() {
      let samples = 0;
      const options = { binaryPath: binary, env: process.env };
      if (streaming) {
        options.onAudio = (chunk) => {
          samples += chunk.length;
        };
        options.onLevel = () => {};
      }
      const rec = client.startRecording(out, options);
      return {
        ready: rec.started,
        pid: () => rec.pid,
        release: async () => {
          const result = await rec.stop();
          return { exit: result.status, outcome: result.outcome, streamedSamples: samples };
        },
      };
    },
  };
}

function wavHeader(dataBytes) {
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + dataBytes, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20); // PCM
  h.writeUInt16LE(1, 22); // mono
  h.writeUInt32LE(16000, 24);
  h.writeUInt32LE(32000, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(dataBytes, 40);
  return h;
}

// PvRecorder hands over frames; the bench writes them as an extension
// would: a header first, each frame appended as it comes, the sizes at the
// end. 512 samples per frame, as its README shows.
function pvrecorder() {
  const { PvRecorder } = require('@picovoice/pvrecorder-node');
  return {
    start() {
      const recorder = new PvRecorder(512);
      const fd = fs.openSync(out, 'w');
      fs.writeSync(fd, wavHeader(0));
      let bytes = 0;
      let recording = true;
      const readFailures = []; // ms after start() of each read that threw while recording
      let readError = null;
      const started = now();
      recorder.start();
      const loop = (async () => {
        while (recording) {
          let frame;
          try {
            frame = await recorder.read();
          } catch (e) {
            if (!recording) break; // a read pending at the release may fail
            // read() throws when no frame came within about a second (a
            // microphone slow to wake); the package's README loop would end
            // there. The bench reads on, as an extension that survives it must.
            readError = `${e.constructor.name}: ${e.message}`;
            readFailures.push(Number(now() - started) / 1e6);
            if (readFailures.length >= 10) break;
            continue;
          }
          if (!recording) break; // a frame read after the release is not the user's
          const buf = Buffer.from(frame.buffer, frame.byteOffset, frame.byteLength);
          await fs.promises.appendFile(out, buf).catch(() => {});
          bytes += buf.length;
        }
      })();
      return {
        ready: Promise.resolve(), // start() returned: its only ready signal
        pid: () => null, // in this process
        release: async () => {
          recording = false;
          recorder.stop();
          await loop;
          fs.writeSync(fd, wavHeader(bytes), 0, 44, 0);
          fs.closeSync(fd);
          recorder.release();
          return { exit: 0, errors: readError ? [readError] : [], readFailures };
        },
      };
    },
  };
}

// node-record-lpcm16: a sox or arecord child whose stdout is piped into the
// file, as its README does.
function lpcm16(backend) {
  const { record } = require('node-record-lpcm16');
  return {
    start() {
      const recording = record({
        recorder: backend,
        sampleRate: 16000,
        channels: 1,
        audioType: 'wav',
      });
      const file = fs.createWriteStream(out);
      const errors = [];
      const stream = recording.stream();
      stream.on('error', (e) => errors.push(String(e).split('\n')[0]));
      const finished = new Promise((resolve) => file.on('close', resolve));
      stream.pipe(file);
      const exited = new Promise((resolve) =>
        recording.process.on('close', (code, signal) => resolve({ code, signal })),
      );
      return {
        ready: Promise.resolve(), // record() returned: the package has no other signal
        pid: () => recording.process.pid,
        release: async () => {
          recording.stop();
          const [end] = await Promise.all([exited, finished]);
          return { exit: end.code, signal: end.signal, errors };
        },
      };
    },
  };
}

async function main() {
  const adapter = adapters[name]();
  if (adapter.skip) {
    console.log(JSON.stringify({ recorder: name, skip: adapter.skip }));
    return;
  }
  const rssLoaded = statusField(process.pid, 'VmRSS');
  const delay = monitorEventLoopDelay({ resolution: 1 });
  await sleep(50); // the loop settles after loading
  const cpu0 = process.cpuUsage();
  const children0 = reapedChildrenCpuMs();
  delay.enable();
  const press = now();
  const rec = adapter.start();
  let ready = null;
  let readyError = null;
  rec.ready.then(
    () => (ready = now()),
    (e) => (readyError = String(e.message || e)),
  );
  const releaseAt = press + BigInt(Math.round(holdMs * 1e6));
  while (now() < releaseAt) await sleep(Math.min(5, Number(releaseAt - now()) / 1e6));
  const pid = rec.pid();
  const hwm = [pid ? statusField(pid, 'VmHWM') : null];
  const release = now();
  const pending = rec.release();
  if (pid) hwm.push(statusField(pid, 'VmHWM'));
  let info;
  try {
    info = await pending;
  } catch (e) {
    info = { error: String(e.message || e) };
  }
  const complete = now();
  delay.disable();
  const cpu = process.cpuUsage(cpu0);
  const childHwm = hwm.filter((k) => k);
  console.log(
    JSON.stringify({
      recorder: name,
      press_ns: String(press),
      ready_ns: ready === null ? null : String(ready),
      ready_error: readyError,
      release_ns: String(release),
      complete_ns: String(complete),
      eld_max_ms: delay.max / 1e6,
      eld_p99_ms: delay.percentile(99) / 1e6,
      node_cpu_ms: (cpu.user + cpu.system) / 1e3,
      child_cpu_ms: reapedChildrenCpuMs() - children0,
      child_hwm_kib: childHwm.length ? Math.max(...childHwm) : null,
      node_rss_load_kib: rssLoaded - rssBeforeLoad,
      node_hwm_kib: statusField(process.pid, 'VmHWM'),
      ...info,
    }),
  );
}

main().catch((e) => {
  console.log(JSON.stringify({ recorder: name, error: String(e.stack || e) }));
  process.exitCode = 1;
});
