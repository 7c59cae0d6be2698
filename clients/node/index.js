'use strict';
// The Node side of tavrik-mic's contract: spawn the tool, read its lines on
// stderr, tell "recording started" from a failure, stop it the way the
// platform allows, and turn the exit into an outcome an extension can act on.

const { spawn } = require('node:child_process');
const { StringDecoder } = require('node:string_decoder');
const fs = require('node:fs');
const path = require('node:path');

const PREFIX = 'tavrik-mic: ';
const STARTED = PREFIX + 'recording started';
// The tool's first line. Right after it the tool makes SIGTERM an event of
// its own (ignored, then blocked and read from a signalfd); until then a
// SIGTERM ends it with no verdict, and while it is ignored one is lost.
const STARTING = PREFIX + 'starting (';

// Every way a recording can end, by exit status, plus the two endings the
// tool does not decide itself.
const OUTCOMES = Object.freeze({
  0: Object.freeze({ outcome: 'clean', summary: 'Clean stop: the file holds audio.' }),
  2: Object.freeze({ outcome: 'usage', summary: 'Usage error: the output path is missing.' }),
  3: Object.freeze({ outcome: 'not-started', summary: 'The recorder did not start recording.' }),
  4: Object.freeze({
    outcome: 'recorder-failed',
    summary: 'The recorder could not be constructed (path, folder or library).',
  }),
  5: Object.freeze({ outcome: 'no-audio', summary: 'No audio: the file is missing or empty, or holds only digital silence.' }),
  6: Object.freeze({
    outcome: 'header-only',
    summary: 'Header only: the microphone delivered no samples.',
  }),
  7: Object.freeze({ outcome: 'denied', summary: 'Microphone access was refused.' }),
  8: Object.freeze({
    outcome: 'stopped-before-start',
    summary: 'Stopped before recording began.',
  }),
  killed: Object.freeze({
    outcome: 'killed',
    summary: 'The tool did not exit after the stop and was killed.',
  }),
  crashed: Object.freeze({
    outcome: 'crashed',
    summary: 'The tool ended on its own without a verdict (a signal or an unknown status).',
  }),
});

const SUPPORTED = Object.freeze([
  'linux-x64',
  'linux-arm64',
  'linux-arm',
  'win32-x64',
  'darwin-x64',
  'darwin-arm64',
]);

class RecordingError extends Error {
  constructor(message, { status, signal, outcome, reason, lines }) {
    super(message);
    this.name = 'RecordingError';
    this.status = status;
    this.signal = signal;
    this.outcome = outcome;
    this.reason = reason;
    this.lines = lines;
  }
}

function resolveBinary() {
  const key = `${process.platform}-${process.arch}`;
  if (!SUPPORTED.includes(key)) {
    throw new Error(
      `tavrik-mic has no binary for ${key}; supported platforms: ${SUPPORTED.join(', ')}`,
    );
  }
  const name = `@tavrik-mic/${key}`;
  let folder;
  try {
    folder = path.dirname(require.resolve(`${name}/package.json`));
  } catch {
    // npm leaves a Linux package out where the C library is not glibc.
    const glibc = process.platform !== 'linux' || Boolean(process.report?.getReport().header.glibcVersionRuntime);
    const why = glibc
      ? 'an optional dependency of tavrik-mic; was the install run with --omit=optional?'
      : 'its binary needs glibc, which this system does not have';
    throw new Error(`the package ${name} is not installed: it holds tavrik-mic for this platform (${why})`);
  }
  const binary = path.join(folder, 'bin', process.platform === 'win32' ? 'tavrik-mic.exe' : 'tavrik-mic');
  if (!fs.existsSync(binary)) throw new Error(`the package ${name} has no ${binary}`);
  return binary;
}

// Splits a byte stream into lines as they complete: across chunk borders,
// across a UTF-8 character cut in two, with LF or CRLF endings.
function lineSplitter(onLine) {
  const decoder = new StringDecoder('utf8');
  let pending = '';
  const emit = (line) => onLine(line.endsWith('\r') ? line.slice(0, -1) : line);
  return {
    push(chunk) {
      pending += decoder.write(chunk);
      let end;
      while ((end = pending.indexOf('\n')) !== -1) {
        const line = pending.slice(0, end);
        pending = pending.slice(end + 1);
        emit(line);
      }
    },
    // A last line the tool did not end (it died mid-write) still counts.
    finish() {
      pending += decoder.end();
      if (pending !== '') emit(pending);
      pending = '';
    },
  };
}

// The tool's messages, prefix removed. A line without the prefix continues
// the message before it (a path with a line feed in it); anything before
// the first message (the dynamic loader's) is not the tool's.
function messagesOf(lines) {
  const messages = [];
  for (const line of lines) {
    if (line.startsWith(PREFIX)) messages.push(line.slice(PREFIX.length));
    else if (messages.length > 0) messages[messages.length - 1] += `\n${line}`;
  }
  return messages;
}

// The protocol's fixed lines that tell how far the tool got, never why it
// ended.
const PROGRESS = [
  /^starting \(output=/,
  /^TCC mic auth=-?\d+ \(\w+\)$/,
  /^requesting microphone access \(/,
  /^user granted microphone access\.$/,
  /^unknown TCC auth status \(-?\d+\); proceeding anyway\.$/,
  /^constructing AVAudioRecorder…$/,
  /^AVAudioRecorder constructed; calling record\(\)…$/,
  /^recording started$/,
  /^stopping \(reason=SIG(TERM|INT)\)$/,
  /^post-stop file size=-?\d+ bytes$/,
];

// The status whose verdict line carries its cause ("recorder init failed:
// <why>"); every other verdict is a fixed text.
const VERDICT_NAMES_CAUSE = 4;

// The verdict is the tool's last message when the tool chose the status.
// The reason is the last message that is neither progress nor a fixed
// verdict: what a failed start said before its verdict, a construction's
// cause, a `capture interrupted: …`; null when the tool gave none.
function explain(status, lines) {
  const messages = messagesOf(lines);
  const decided = status !== null && OUTCOMES[status] !== undefined;
  const verdict = decided ? (messages.pop() ?? null) : null;
  if (verdict !== null && status === VERDICT_NAMES_CAUSE) messages.push(verdict);
  const reason = messages.findLast((message) => !PROGRESS.some((fixed) => fixed.test(message)));
  return { verdict, reason: reason ?? null };
}

// The size of the file the tool wrote; -1 when there is none, or something
// that is not a file (a folder) stands at the path.
function fileSize(file) {
  try {
    const stat = fs.statSync(file);
    return stat.isFile() ? stat.size : -1;
  } catch {
    return -1;
  }
}

// Why the tool could not be run. Node names the binary whatever failed:
// a working directory that cannot be entered is named instead.
function describeSpawnError(binary, cwd, error) {
  if (cwd !== undefined) {
    try {
      if (!fs.statSync(cwd).isDirectory()) {
        return `cannot use the working directory ${cwd}: not a directory`;
      }
      fs.accessSync(cwd, fs.constants.X_OK);
    } catch (problem) {
      return `cannot use the working directory ${cwd}: ${problem.code ?? problem.message}`;
    }
  }
  return `cannot run ${binary}: ${error.message}`;
}

function describeEnd(result, spawnError) {
  if (spawnError) return spawnError;
  if (result.signal) return `tavrik-mic ended by ${result.signal}`;
  return `tavrik-mic ended with status ${result.status}`;
}

// What the exit means. A SIGTERM the client sent that ended the process
// arrived before the tool listened for it, so nothing was recorded.
function outcomeOf(end) {
  if (end.killed) return OUTCOMES.killed.outcome;
  if (end.status !== null && OUTCOMES[end.status]) return OUTCOMES[end.status].outcome;
  if (end.signal === 'SIGTERM' && end.stopSent && !end.started) {
    return OUTCOMES[8].outcome;
  }
  return OUTCOMES.crashed.outcome;
}

// The tool's verdict line explains its status; a crash has no such line.
function errorFor(result, verdict, spawnError) {
  const message = verdict ?? describeEnd(result, spawnError);
  return new RecordingError(message, result);
}

// --- What the tool records, read from its growing file ----------------------
// The tool writes nothing on stdout: its audio is in the WAV file, whose
// header it rewrites after every write. The client reads that file as it
// grows, with asynchronous reads only, so the event loop is never held by
// the disk.

// How often the file is looked at: well inside the 100 ms in which a
// sample the tool wrote reaches onAudio.
const POLL_MS = 20;
// The most read at once (2 s of audio): a backlog after a busy spell is
// read in pieces, each processed in well under a millisecond.
const MAX_READ_BYTES = 64 * 1024;
// The header as the tool writes it is 44 bytes; a file this long without a
// data chunk is not one to stream.
const MAX_HEADER_BYTES = 4096;
const LEVEL_WINDOW_MS = 50;

// The data chunk's offset and the rate, from a WAV file's first bytes; null
// while the header is not all there; { invalid } when the bytes are not a
// mono 16-bit PCM WAV. The header's sizes are not used: they describe the
// file as of the tool's last write, and the reader goes by the file itself.
function parseWavHeader(bytes) {
  if (bytes.length < 12) return null;
  if (bytes.toString('latin1', 0, 4) !== 'RIFF' || bytes.toString('latin1', 8, 12) !== 'WAVE') {
    return { invalid: 'not a WAV file' };
  }
  let rate = null;
  for (let at = 12; at + 8 <= bytes.length; ) {
    const id = bytes.toString('latin1', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'data') return rate === null ? { invalid: 'no fmt chunk' } : { rate, dataOffset: at + 8 };
    if (id === 'fmt ') {
      if (at + 24 > bytes.length) return null;
      const pcm = bytes.readUInt16LE(at + 8);
      const channels = bytes.readUInt16LE(at + 10);
      const bits = bytes.readUInt16LE(at + 22);
      rate = bytes.readUInt32LE(at + 12);
      if (pcm !== 1 || channels !== 1 || bits !== 16 || rate === 0) return { invalid: 'not mono 16-bit PCM' };
    }
    at += 8 + size + (size % 2);
  }
  return bytes.length >= MAX_HEADER_BYTES ? { invalid: 'no data chunk' } : null;
}

// A level in dB relative to full scale; -Infinity for digital silence.
function dbfs(amplitude) {
  return amplitude > 0 ? 20 * Math.log10(amplitude / 32768) : -Infinity;
}

function levelOf(peak, sumOfSquares, count) {
  return { peakDbfs: dbfs(peak), rmsDbfs: count > 0 ? dbfs(Math.sqrt(sumOfSquares / count)) : -Infinity };
}

// A callback's exception is the caller's bug: it surfaces as an uncaught
// exception, as one thrown by onLine does, and the reading goes on.
function callSafely(callback, value) {
  try {
    callback(value);
  } catch (error) {
    process.nextTick(() => {
      throw error;
    });
  }
}

// Peak and sum of squares over the whole file, and over each window of
// LEVEL_WINDOW_MS of audio, each window's level returned as it completes.
function levelMeter(rate) {
  const windowSize = Math.max(1, Math.round((rate * LEVEL_WINDOW_MS) / 1000));
  const all = { count: 0, peak: 0, sum: 0 };
  const window = { count: 0, peak: 0, sum: 0 };
  return {
    add(samples) {
      const levels = [];
      for (let i = 0; i < samples.length; i++) {
        const s = samples[i];
        const magnitude = s < 0 ? -s : s;
        if (magnitude > window.peak) window.peak = magnitude;
        window.sum += s * s;
        if (++window.count < windowSize) continue;
        all.count += window.count;
        all.peak = Math.max(all.peak, window.peak);
        all.sum += window.sum;
        levels.push({ ...levelOf(window.peak, window.sum, window.count), atMs: (all.count * 1000) / rate });
        Object.assign(window, { count: 0, peak: 0, sum: 0 });
      }
      return levels;
    },
    // The whole file's figures, its last partial window included.
    totals() {
      const count = all.count + window.count;
      return {
        audioMs: (count * 1000) / rate,
        ...levelOf(Math.max(all.peak, window.peak), all.sum + window.sum, count),
      };
    },
  };
}

const NO_AUDIO = Object.freeze({ audioMs: 0, peakDbfs: -Infinity, rmsDbfs: -Infinity });

// Streams the samples of the WAV file the tool writes: from start(), at
// "recording started" (by then the file is the tool's own; one left at the
// path before has been truncated), until finish() after the tool's exit,
// which reads what is left and resolves with the whole file's figures. A
// file that cannot be read (removed, not a WAV) ends the stream there.
function audioReader(file, { onAudio, onLevel }) {
  let handle = null;
  let meter = null;
  let position = 0; // the next byte to read, once the header is known
  let opening = false;
  let done = false;
  let finishing = false;
  let timer = null;
  let work = Promise.resolve();

  const readHeader = async (size) => {
    const bytes = Buffer.alloc(Math.min(size, MAX_HEADER_BYTES));
    const { bytesRead } = await handle.read(bytes, 0, bytes.length, 0);
    const header = parseWavHeader(bytes.subarray(0, bytesRead));
    if (header === null) return;
    if (header.invalid) done = true;
    else [meter, position] = [levelMeter(header.rate), header.dataOffset];
  };

  // Whole samples only: a write the reader sees half of is read next time.
  // Each read gets its own buffer, which becomes the caller's. The samples
  // are little-endian, as every platform the tool runs on.
  const readAvailable = async () => {
    if (handle === null || done) return;
    const { size } = await handle.stat();
    if (meter === null) await readHeader(size);
    while (!done && meter !== null && size - position >= 2) {
      const length = Math.min(size - position, MAX_READ_BYTES) & ~1;
      const bytes = new Uint8Array(length);
      const { bytesRead } = await handle.read(bytes, 0, length, position);
      const whole = bytesRead & ~1;
      if (whole === 0) return;
      position += whole;
      const samples = new Int16Array(whole === length ? bytes.buffer : bytes.buffer.slice(0, whole));
      const levels = meter.add(samples);
      if (onAudio) callSafely(onAudio, samples);
      if (onLevel) for (const level of levels) callSafely(onLevel, level);
    }
  };

  const stopOnError = (promise) => promise.catch(() => (done = true));
  const tick = () => {
    work = stopOnError(work.then(readAvailable)).then(() => {
      if (done || finishing) return;
      timer = setTimeout(tick, POLL_MS);
      timer.unref(); // the tool's process keeps this one alive, not the reading
    });
  };

  return {
    start() {
      if (opening || finishing) return;
      opening = true;
      work = fs.promises.open(file, 'r').then(
        (opened) => (handle = opened),
        () => (done = true),
      );
      tick();
    },
    async finish() {
      finishing = true;
      clearTimeout(timer);
      await work;
      await stopOnError(readAvailable());
      done = true;
      if (handle !== null) await handle.close().catch(() => {});
      return meter === null ? { ...NO_AUDIO } : meter.totals();
    },
  };
}

// Recordings still running, each with the stop that ends it now. A Node
// process that exits normally (process.exit(), an uncaught exception)
// sends them before it goes: SIGTERM, the graceful stop, so the tool
// finishes its file as at any stop (a SIGKILL would lose the audio still
// on its way), and its verdict goes to a parent that is gone.
// A process killed by a signal runs no hook.
const live = new Set();
let exitHooked = false;
function stopAtExit(stopNow) {
  if (!exitHooked) {
    exitHooked = true;
    process.on('exit', () => {
      for (const stop of live) stop();
    });
  }
  live.add(stopNow);
  return () => live.delete(stopNow);
}

// Node reports some failures to spawn as an 'error' event and throws
// others (a working directory that is a file: ENOTDIR); both are the
// tool not running. Anything else thrown is a caller's mistake.
function spawnTool(binary, args, options, stdio) {
  try {
    return spawn(binary, args, { stdio, env: options.env, cwd: options.cwd, windowsHide: true });
  } catch (error) {
    if (error.syscall !== 'spawn') throw error;
    return error;
  }
}

// The tool's operands: a chosen device goes before the path.
function recordingArguments(outputPath, device) {
  if (device === undefined) return [outputPath];
  if (typeof device !== 'string') throw new TypeError('device must be a device id (a string)');
  return ['--device', device, outputPath];
}

function checkMaxDuration(maxDurationMs) {
  if (maxDurationMs === undefined) return;
  if (typeof maxDurationMs !== 'number' || !(maxDurationMs > 0)) {
    throw new TypeError('maxDurationMs must be a positive number of milliseconds');
  }
}

function startRecording(outputPath, options = {}) {
  const binary = options.binaryPath ?? resolveBinary();
  const args = recordingArguments(outputPath, options.device);
  checkMaxDuration(options.maxDurationMs);
  const stopTimeoutMs = options.stopTimeoutMs ?? 5000;
  const outputFile = path.resolve(options.cwd ?? process.cwd(), outputPath);
  const spawnedAt = Date.now();
  const spawned = spawnTool(binary, args, options, ['pipe', 'ignore', 'pipe']);
  const child = spawned instanceof Error ? null : spawned;
  const audio = audioReader(outputFile, options);

  const state = {
    lines: [],
    started: false,
    listening: false, // the tool has written its first line
    stopSent: false,
    stopWanted: false,
    killed: false,
    ended: false,
    maxDurationReached: false,
    spawnError: null, // why the tool could not be run at all
  };
  let resolveStarted;
  let rejectStarted;
  const started = new Promise((resolve, reject) => {
    resolveStarted = resolve;
    rejectStarted = reject;
  });
  // A caller that only awaits stop() must not see the start's rejection as
  // an unhandled one; awaiting `started` still gets it.
  started.catch(() => {});
  let settleEnd;
  const exited = new Promise((resolve) => (settleEnd = resolve));
  let verdict = null;
  // The end as the caller sees it: rejected only for a crash, and not an
  // unhandled rejection when the caller never asks.
  const ended = exited.then((result) => {
    if (result.outcome === OUTCOMES.crashed.outcome) throw errorFor(result, verdict, state.spawnError);
    return result;
  });
  ended.catch(() => {});

  const sendStop = () => {
    state.stopSent = true;
    if (process.platform === 'win32') child.stdin.end();
    else child.kill('SIGTERM');
  };
  // A SIGTERM goes out only once the tool takes it as an event: the tool
  // writes its first line only after its SIGTERM handling exists (before
  // that the signal would end it with no verdict). Closing stdin on Windows
  // is never lost, so it goes out at once.
  const stopWhenHeard = () => {
    if (!state.stopWanted || state.stopSent || state.ended) return;
    if (process.platform !== 'win32' && !state.listening) return; // the first line calls again
    sendStop();
  };

  let killTimer = null;
  let maxTimer = null;
  const stop = () => {
    if (!state.stopWanted && !state.ended) {
      state.stopWanted = true;
      clearTimeout(maxTimer);
      stopWhenHeard();
      killTimer = setTimeout(() => {
        state.killed = true;
        child.kill('SIGKILL');
      }, stopTimeoutMs);
    }
    return ended;
  };

  const onStarted = () => {
    state.started = true;
    audio.start();
    if (options.maxDurationMs !== undefined && !state.stopWanted) {
      maxTimer = setTimeout(() => {
        state.maxDurationReached = true;
        stop();
      }, options.maxDurationMs);
    }
    resolveStarted();
  };

  const splitter = lineSplitter((line) => {
    state.lines.push(line);
    if (!state.listening && line.startsWith(STARTING)) state.listening = true;
    if (line === STARTED && !state.started) onStarted();
    stopWhenHeard();
    if (options.onLine) options.onLine(line);
  });

  let forget = () => {};
  // The exit's facts are taken at once; the result waits for the last of
  // the file's samples to be delivered.
  const finish = (status, signal) => {
    if (state.ended) return;
    state.ended = true;
    forget();
    clearTimeout(killTimer);
    clearTimeout(maxTimer);
    splitter.finish();
    // A tool that exited on its own as the kill was due was not killed.
    const killed = state.killed && signal === 'SIGKILL';
    const end = { status, signal, killed, stopSent: state.stopSent, started: state.started };
    const lines = state.lines.slice();
    const explained = explain(status, lines);
    verdict = explained.verdict;
    const result = {
      status,
      signal,
      outcome: outcomeOf(end),
      reason: explained.reason,
      bytes: fileSize(outputFile),
      lines,
      durationMs: Date.now() - spawnedAt,
      killed,
    };
    audio.finish().then((figures) => {
      Object.assign(result, figures, { maxDurationReached: state.maxDurationReached });
      if (!state.started) rejectStarted(errorFor(result, verdict, state.spawnError));
      settleEnd(result);
    });
  };

  if (child === null) {
    state.spawnError = describeSpawnError(binary, options.cwd, spawned);
    finish(null, null);
  } else {
    // The tool may be gone when stdin is closed or written: no error of ours.
    child.stdin.on('error', () => {});
    child.stderr.on('data', (chunk) => splitter.push(chunk));
    // 'close' comes once stderr is drained too; a grandchild holding stderr
    // open must not keep the verdict back, so after the exit it gets a moment.
    child.on('exit', (status, signal) => {
      const grace = setTimeout(() => {
        child.stderr.destroy();
        finish(status, signal);
      }, 1000);
      child.on('close', () => {
        clearTimeout(grace);
        finish(status, signal);
      });
    });
    child.on('error', (error) => {
      // The binary could not be run at all: there is no exit to wait for.
      if (child.pid !== undefined) return;
      state.spawnError = describeSpawnError(binary, options.cwd, error);
      finish(null, null);
    });
    // At this process's exit only a synchronous stop goes out: a signal, or
    // on Windows the pipe, which closes with the process anyway.
    forget = stopAtExit(() => {
      if (process.platform === 'win32') child.stdin.destroy();
      else child.kill('SIGTERM');
    });
  }

  return {
    started,
    stop,
    ended,
    lines: state.lines,
    pid: child?.pid,
  };
}

// --- The microphones --------------------------------------------------------

// The tool's answer to --list-devices: one JSON object per line on stdout.
function parseDevices(stdout) {
  const devices = [];
  for (const line of stdout.split('\n')) {
    if (line.trim() === '') continue;
    let entry;
    try {
      entry = JSON.parse(line);
    } catch {
      entry = null;
    }
    const valid =
      entry !== null &&
      typeof entry.id === 'string' &&
      typeof entry.name === 'string' &&
      typeof entry.default === 'boolean' &&
      typeof entry.monitor === 'boolean';
    if (!valid) return { error: `tavrik-mic --list-devices wrote a line that is not a device: ${line}` };
    devices.push({ id: entry.id, name: entry.name, default: entry.default, monitor: entry.monitor });
  }
  return { devices };
}

// Why a listing failed: the tool's last line that is not progress (it
// writes no fixed verdict after the cause), or the client's description.
function listingError(result, description) {
  const reason = messagesOf(result.lines).findLast((message) => !PROGRESS.some((fixed) => fixed.test(message)));
  result.reason = reason ?? null;
  return new RecordingError(description ?? reason ?? describeEnd(result, null), result);
}

// Rejects, never throws: also when there is no binary for this platform.
function listDevices(options = {}) {
  const timeoutMs = options.timeoutMs ?? 10000;
  return new Promise((resolve, reject) => {
    const binary = options.binaryPath ?? resolveBinary();
    const spawned = spawnTool(binary, ['--list-devices'], { env: options.env }, ['ignore', 'pipe', 'pipe']);
    const fail = (result, description) => reject(listingError(result, description));
    const notRun = (error) =>
      fail({ status: null, signal: null, outcome: 'crashed', lines: [] }, describeSpawnError(binary, undefined, error));
    if (spawned instanceof Error) return notRun(spawned);
    const child = spawned;
    const lines = [];
    const splitter = lineSplitter((line) => lines.push(line));
    const stdout = [];
    let killed = false;
    const timer = setTimeout(() => {
      killed = true;
      child.kill('SIGKILL');
      // A process the tool started may hold the pipes open: no 'close' then.
      child.stdout.destroy();
      child.stderr.destroy();
    }, timeoutMs);
    child.stdout.on('data', (chunk) => stdout.push(chunk));
    child.stderr.on('data', (chunk) => splitter.push(chunk));
    child.on('error', (error) => {
      if (child.pid !== undefined) return;
      clearTimeout(timer);
      notRun(error);
    });
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      splitter.finish();
      // A tool that answered as the kill was due was not killed.
      killed = killed && signal === 'SIGKILL';
      const end = { status, signal, killed, stopSent: false, started: false };
      const result = { status, signal, outcome: outcomeOf(end), lines };
      if (killed) return fail(result, `tavrik-mic --list-devices did not answer within ${timeoutMs} ms`);
      if (status !== 0) return fail(result);
      const parsed = parseDevices(Buffer.concat(stdout).toString('utf8'));
      if (parsed.error) return fail({ ...result, outcome: OUTCOMES.crashed.outcome }, parsed.error);
      resolve(parsed.devices);
    });
  });
}

module.exports = { startRecording, listDevices, resolveBinary, RecordingError, OUTCOMES };
