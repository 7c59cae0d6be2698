'use strict';
// The client's handling of the process, against small fake tools that do
// on demand what the real one does only by accident: deliver lines in
// pieces, ignore the stop, crash, start listening late.

const test = require('node:test');
const assert = require('node:assert/strict');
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

test('a tool that ignores the stop is killed after stopTimeoutMs', async () => {
  const rec = startRecording('/tmp/out.wav', { binaryPath: fake('stubborn'), stopTimeoutMs: 300 });
  await rec.started;
  const result = await rec.stop();
  assert.equal(result.outcome, 'killed');
  assert.equal(result.killed, true);
  assert.equal(result.signal, 'SIGKILL');
  assert.equal(result.status, null);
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
