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

// Recordings still running, each with the stop that ends it now. A Node
// process that exits normally (process.exit(), an uncaught exception)
// sends them before it goes: the tool then finishes its file as at any
// stop, and its verdict goes to a parent that is gone.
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
function spawnTool(binary, outputPath, options) {
  try {
    return spawn(binary, [outputPath], {
      stdio: ['pipe', 'ignore', 'pipe'],
      env: options.env,
      cwd: options.cwd,
      windowsHide: true,
    });
  } catch (error) {
    if (error.syscall !== 'spawn') throw error;
    return error;
  }
}

function startRecording(outputPath, options = {}) {
  const binary = options.binaryPath ?? resolveBinary();
  const stopTimeoutMs = options.stopTimeoutMs ?? 5000;
  const outputFile = path.resolve(options.cwd ?? process.cwd(), outputPath);
  const spawnedAt = Date.now();
  const spawned = spawnTool(binary, outputPath, options);
  const child = spawned instanceof Error ? null : spawned;

  const state = {
    lines: [],
    started: false,
    listening: false, // the tool has written its first line
    stopSent: false,
    stopWanted: false,
    killed: false,
    ended: false,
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
  const ended = new Promise((resolve) => (settleEnd = resolve));
  let verdict = null;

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

  let killTimer = null;
  let forget = () => {};
  const finish = (status, signal) => {
    if (state.ended) return;
    state.ended = true;
    forget();
    clearTimeout(killTimer);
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
    if (!state.started) rejectStarted(errorFor(result, verdict, state.spawnError));
    settleEnd(result);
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
      if (result.outcome === OUTCOMES.crashed.outcome) throw errorFor(result, verdict, state.spawnError);
      return result;
    });
    return stopping;
  };

  return {
    started,
    stop,
    lines: state.lines,
    pid: child?.pid,
  };
}

module.exports = { startRecording, resolveBinary, RecordingError, OUTCOMES };
