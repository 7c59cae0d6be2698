'use strict';
// The client's handling of the process, against small fake tools that do
// on demand what the real one does only by accident: deliver lines in
// pieces, ignore the stop, crash, start listening late.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startRecording, RecordingError, OUTCOMES } = require('..');
const { fake, sleep } = require('../support/rig');

test('lines arrive whole across chunks, CRLF and a split UTF-8 character', async () => {
  const heard = [];
  const rec = startRecording('/tmp/out.wav', {
    binaryPath: fake('chunked'),
    onLine: (line) => heard.push(line),
  });
  await rec.started;
  const result = await rec.stop();
  const expected = [
    'tavrik-mic: starting (output=/tmp/out.wav)',
    'tavrik-mic: constructing AVAudioRecorder…',
    'tavrik-mic: recording started',
    'tavrik-mic: stopping (reason=SIGTERM)',
    'tavrik-mic: post-stop file size=44 bytes',
    'tavrik-mic: clean stop, 44 bytes captured',
  ];
  assert.deepEqual(result.lines, expected);
  assert.deepEqual(heard, expected);
  assert.deepEqual(rec.lines, expected);
  assert.equal(result.status, 0);
});

// The kill comes stopTimeoutMs after the call to stop(), the default 5 s:
// neither early nor much later (the slack is the event loop's on a busy
// machine, far below a timeout ten times too long).
test('a tool that ignores the stop is killed stopTimeoutMs after stop()', async (t) => {
  const cases = [
    { name: 'stopTimeoutMs 300', options: { stopTimeoutMs: 300 }, due: 300 },
    { name: 'the default, 5 s', options: {}, due: 5000 },
  ];
  for (const c of cases) {
    await t.test(c.name, { timeout: c.due + 10000 }, async () => {
      const rec = startRecording('/tmp/out.wav', { binaryPath: fake('stubborn'), ...c.options });
      await rec.started;
      const stopAt = performance.now();
      const result = await rec.stop();
      const waited = performance.now() - stopAt;
      assert.equal(result.outcome, 'killed');
      assert.equal(result.killed, true);
      assert.equal(result.signal, 'SIGKILL');
      assert.equal(result.status, null);
      const when = `killed ${waited.toFixed(0)} ms after stop(), due at ${c.due}`;
      assert.ok(waited >= c.due - 2, when);
      assert.ok(waited < c.due + 1500, when);
    });
  }
});

// Status → outcome, and which promise carries it: a verdict before
// "recording started" rejects `started`; stop() rejects only for a crash.
test('every exit status maps to its outcome and message', async (t) => {
  const cases = [
    { status: 0, started: true, outcome: 'clean' },
    { status: 2, started: false, outcome: 'usage' },
    { status: 3, started: false, outcome: 'not-started' },
    { status: 4, started: false, outcome: 'recorder-failed' },
    { status: 5, started: true, outcome: 'no-audio' },
    { status: 6, started: true, outcome: 'header-only' },
    { status: 7, started: false, outcome: 'denied' },
    { status: 8, started: false, outcome: 'stopped-before-start' },
    { status: 1, started: true, outcome: 'crashed' },
    { status: 42, started: false, outcome: 'crashed' },
  ];
  for (const c of cases) {
    await t.test(`status ${c.status}`, async () => {
      const rec = startRecording('/tmp/out.wav', {
        binaryPath: fake('verdict'),
        env: { ...process.env, FAKE_STATUS: String(c.status), FAKE_STARTED: c.started ? '1' : '0' },
      });
      const start = await rec.started.then(
        () => null,
        (error) => error,
      );
      if (c.started) assert.equal(start, null);
      else {
        assert.ok(start instanceof RecordingError);
        assert.equal(start.outcome, c.outcome);
        assert.equal(start.status, c.status);
      }
      if (c.outcome === 'crashed') {
        const error = await rec.stop().then(assert.fail, (e) => e);
        assert.ok(error instanceof RecordingError);
        assert.equal(error.outcome, 'crashed');
        assert.equal(error.message, `tavrik-mic ended with status ${c.status}`);
      } else {
        const result = await rec.stop();
        assert.equal(result.outcome, c.outcome);
        assert.equal(result.status, c.status);
        assert.equal(OUTCOMES[c.status].outcome, c.outcome);
        if (start) assert.equal(start.message, `verdict ${c.status}`);
      }
    });
  }
});

// An extension that awaits only stop() must not have its host process
// ended by the start's rejection (Node ends on an unhandled one).
test('a failed start nobody awaited is no unhandled rejection', async () => {
  const unhandled = [];
  const onUnhandled = (reason) => unhandled.push(reason);
  process.on('unhandledRejection', onUnhandled);
  try {
    const rec = startRecording('/tmp/out.wav', {
      binaryPath: fake('verdict'),
      env: { ...process.env, FAKE_STATUS: '3' },
    });
    await sleep(500); // long enough for the tool to be gone
    assert.equal((await rec.stop()).outcome, 'not-started');
  } finally {
    process.off('unhandledRejection', onUnhandled);
  }
  assert.deepEqual(unhandled, []);
});

// `reason` is the tool's own why: the last line that is neither progress
// nor a fixed verdict text, without the prefix; `message` is the verdict.
test('reason: the line that says why, for each kind of ending', async (t) => {
  const p = (message) => `tavrik-mic: ${message}`;
  const started = [
    p('starting (output=/tmp/out.wav)'),
    p('TCC mic auth=3 (authorized)'),
    p('constructing AVAudioRecorder…'),
    p('AVAudioRecorder constructed; calling record()…'),
    p('recording started'),
  ];
  const stopped = [p('stopping (reason=SIGTERM)'), p('post-stop file size=32044 bytes')];
  const recordFailed = 'AVAudioRecorder.record() returned false — usually means TCC denied';
  const cases = [
    {
      name: 'a failed start: the line before the verdict',
      status: 3,
      says: [
        p('starting (output=/tmp/out.wav)'),
        p('TCC mic auth=-1 (unknown)'),
        p('unknown TCC auth status (-1); proceeding anyway.'),
        p('constructing AVAudioRecorder…'),
        p('AVAudioRecorder constructed; calling record()…'),
        p('sound server "unix:/run/x" did not answer within 5 s'),
        p(recordFailed),
      ],
      reason: 'sound server "unix:/run/x" did not answer within 5 s',
      message: recordFailed,
    },
    {
      name: 'a failed start that says no more than its verdict',
      status: 3,
      says: [...started.slice(0, 4), p(recordFailed)],
      reason: null,
      message: recordFailed,
    },
    {
      name: 'a failed construction: the verdict names the cause',
      status: 4,
      says: [...started.slice(0, 3), p('recorder init failed: no such folder "/tmp/x"')],
      reason: 'recorder init failed: no such folder "/tmp/x"',
      message: 'recorder init failed: no such folder "/tmp/x"',
    },
    {
      name: 'a path with a line feed continues its message',
      status: 4,
      says: [started[0], p('recorder init failed: cannot write "/tmp/a'), 'b.wav": Permission denied'],
      reason: 'recorder init failed: cannot write "/tmp/a\nb.wav": Permission denied',
      message: 'recorder init failed: cannot write "/tmp/a\nb.wav": Permission denied',
    },
    {
      name: 'a capture interrupted during the recording',
      status: 0,
      says: [
        ...started,
        p('capture interrupted: the microphone went away (Entity killed)'),
        ...stopped,
        p('clean stop, 32044 bytes captured'),
      ],
      reason: 'capture interrupted: the microphone went away (Entity killed)',
    },
    {
      name: 'a clean run',
      status: 0,
      says: [...started, ...stopped, p('clean stop, 32044 bytes captured')],
      reason: null,
    },
    {
      name: 'a crash: no verdict to pass over',
      status: 1,
      says: [...started, p('capture interrupted: disk full')],
      reason: 'capture interrupted: disk full',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const rec = startRecording('/tmp/out.wav', {
        binaryPath: fake('says'),
        env: { ...process.env, FAKE_SAYS: c.says.join('\n'), FAKE_STATUS: String(c.status) },
      });
      const start = await rec.started.then(
        () => null,
        (error) => error,
      );
      const result = await rec.stop().catch((error) => error);
      assert.equal(result.reason, c.reason);
      if (c.message === undefined) return;
      assert.ok(start instanceof RecordingError);
      assert.equal(start.reason, c.reason);
      assert.equal(start.message, c.message);
    });
  }
});

// `bytes` measures the file at the path the tool resolved: the output path
// against `cwd` (itself against this process's), and -1 for a folder.
test('bytes: the file the tool wrote, resolved against cwd', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrik-node-cwd-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'folder.wav'));
  const cases = [
    { name: 'cwd absolute, a relative path', cwd: dir, output: 'out1.wav', bytes: 1234 },
    { name: 'cwd relative', cwd: path.relative(process.cwd(), dir), output: 'out2.wav', bytes: 4321 },
    { name: 'a folder at the path', cwd: dir, output: 'folder.wav', bytes: -1, status: 4 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const rec = startRecording(c.output, {
        binaryPath: fake('writes'),
        cwd: c.cwd,
        env: { ...process.env, FAKE_BYTES: String(c.bytes) },
      });
      const result = await rec.stop();
      assert.equal(result.status, c.status ?? 0, result.lines.join('\n'));
      assert.equal(result.bytes, c.bytes);
    });
  }
});

// Node blames the binary when the working directory is the trouble (and
// throws for some such failures): the client names the directory and
// reports it as any failure to run the tool.
test('a working directory that cannot be used is named', async (t) => {
  const missing = '/nonexistent/folder';
  const cases = [
    { name: 'missing', cwd: missing, message: `cannot use the working directory ${missing}: ENOENT` },
    { name: 'a file', cwd: __filename, message: `cannot use the working directory ${__filename}: not a directory` },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const rec = startRecording('out.wav', { binaryPath: fake('chunked'), cwd: c.cwd });
      assert.equal(rec.pid, undefined);
      const error = await rec.started.then(assert.fail, (e) => e);
      assert.equal(error.outcome, 'crashed');
      assert.equal(error.message, c.message);
      await assert.rejects(rec.stop(), { outcome: 'crashed', message: c.message });
    });
  }
});

test('a tool that dies on its own rejects, never hangs', async (t) => {
  await t.test('before recording started', async () => {
    const rec = startRecording('/tmp/out.wav', {
      binaryPath: fake('crash'),
      env: { ...process.env, FAKE_CRASH: 'early' },
    });
    const error = await rec.started.then(assert.fail, (e) => e);
    assert.ok(error instanceof RecordingError);
    assert.equal(error.outcome, 'crashed');
    assert.equal(error.signal, 'SIGSEGV');
    assert.equal(error.status, null);
    assert.equal(error.message, 'tavrik-mic ended by SIGSEGV');
    await assert.rejects(rec.stop(), { outcome: 'crashed', signal: 'SIGSEGV' });
  });
  await t.test('while recording, stop() called after the crash', async () => {
    const rec = startRecording('/tmp/out.wav', { binaryPath: fake('crash') });
    await rec.started;
    await sleep(500);
    await assert.rejects(rec.stop(), { name: 'RecordingError', outcome: 'crashed', signal: 'SIGSEGV' });
  });
  await t.test('a binary that cannot be run', async () => {
    const rec = startRecording('/tmp/out.wav', { binaryPath: '/nonexistent/tavrik-mic' });
    assert.equal(rec.pid, undefined);
    const error = await rec.started.then(assert.fail, (e) => e);
    assert.equal(error.outcome, 'crashed');
    assert.match(error.message, /^cannot run \/nonexistent\/tavrik-mic: .*ENOENT/);
    assert.deepEqual(error.lines, []);
    await assert.rejects(rec.stop(), { outcome: 'crashed', message: error.message });
  });
});

test('stop() is idempotent: one stop, one promise, one result', async () => {
  const rec = startRecording('/tmp/out.wav', { binaryPath: fake('chunked') });
  await rec.started;
  const first = rec.stop();
  const second = rec.stop();
  assert.equal(first, second);
  const result = await first;
  assert.equal(rec.stop(), first);
  assert.equal(result.lines.filter((l) => l.startsWith('tavrik-mic: stopping')).length, 1);
});

// A SIGTERM that reaches the tool before it listens ends it with no
// verdict at all; the client holds the stop until the tool's first line.
test('a stop before the tool listens still gets its verdict', async () => {
  const rec = startRecording('/tmp/out.wav', { binaryPath: fake('slow-start') });
  const result = await rec.stop();
  assert.equal(result.signal, null);
  assert.equal(result.status, 8);
  assert.equal(result.outcome, 'stopped-before-start');
  await assert.rejects(rec.started, { outcome: 'stopped-before-start', status: 8 });
});
