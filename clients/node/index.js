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
  5: Object.freeze({ outcome: 'no-audio', summary: 'No audio: the file is missing or empty.' }),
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
  constructor(message, { status, signal, outcome, lines }) {
    super(message);
    this.name = 'RecordingError';
    this.status = status;
    this.signal = signal;
    this.outcome = outcome;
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

function fileSize(file) {
  try {
    return fs.statSync(file).size;
  } catch {
    return -1;
  }
}

function describeEnd(result, spawnError) {
  if (spawnError) return `cannot run ${spawnError.path}: ${spawnError.message}`;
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

// The tool's last line explains its status; a crash has no such line.
function errorFor(result, spawnError) {
  const last = result.lines[result.lines.length - 1];
  const explained = result.outcome !== OUTCOMES.crashed.outcome && last && last.startsWith(PREFIX);
  const message = explained ? last.slice(PREFIX.length) : describeEnd(result, spawnError);
  return new RecordingError(message, result);
}

function startRecording(outputPath, options = {}) {
  const binary = options.binaryPath ?? resolveBinary();
  const stopTimeoutMs = options.stopTimeoutMs ?? 5000;
  const outputFile = path.resolve(options.cwd ?? process.cwd(), outputPath);
  const spawnedAt = Date.now();
  const child = spawn(binary, [outputPath], {
    stdio: ['pipe', 'ignore', 'pipe'],
    env: options.env,
    cwd: options.cwd,
    windowsHide: true,
  });
  // The tool may be gone when stdin is closed or written: no error of ours.
  child.stdin.on('error', () => {});

  const state = {
    lines: [],
    started: false,
    listening: false, // the tool has written its first line
    stopSent: false,
    stopWanted: false,
    killed: false,
    ended: false,
    spawnError: null, // the binary could not be run at all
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
  const ended = new Promise((resolve) => (settleEnd = resolve));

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

  const splitter = lineSplitter((line) => {
    state.lines.push(line);
    if (!state.listening && line.startsWith(STARTING)) state.listening = true;
    if (line === STARTED && !state.started) {
      state.started = true;
      resolveStarted();
    }
    stopWhenHeard();
    if (options.onLine) options.onLine(line);
  });
  child.stderr.on('data', (chunk) => splitter.push(chunk));

  let killTimer = null;
  const finish = (status, signal) => {
    if (state.ended) return;
    state.ended = true;
    clearTimeout(killTimer);
    splitter.finish();
    // A tool that exited on its own as the kill was due was not killed.
    const killed = state.killed && signal === 'SIGKILL';
    const end = { status, signal, killed, stopSent: state.stopSent, started: state.started };
    const result = {
      status,
      signal,
      outcome: outcomeOf(end),
      bytes: fileSize(outputFile),
      lines: state.lines.slice(),
      durationMs: Date.now() - spawnedAt,
      killed,
    };
    if (!state.started) rejectStarted(errorFor(result, state.spawnError));
    settleEnd(result);
  };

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
    state.spawnError = { path: binary, message: error.message };
    finish(null, null);
  });

  let stopping = null;
  const stop = () => {
    if (stopping) return stopping;
    if (!state.ended) {
      state.stopWanted = true;
      stopWhenHeard();
      killTimer = setTimeout(() => {
        state.killed = true;
        child.kill('SIGKILL');
      }, stopTimeoutMs);
    }
    stopping = ended.then((result) => {
      if (result.outcome === OUTCOMES.crashed.outcome) throw errorFor(result, state.spawnError);
      return result;
    });
    return stopping;
  };

  return {
    started,
    stop,
    lines: state.lines,
    pid: child.pid,
  };
}

module.exports = { startRecording, resolveBinary, RecordingError, OUTCOMES };
