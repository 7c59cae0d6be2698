'use strict';
// The client against the real tool (TAVRIK_BIN, or build/tavrik-mic) and
// the tests' private microphones: what an extension sees for each way a
// recording can go.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startRecording, RecordingError } = require('..');
const { toolBinary, noBinary, tempDir, startMicrophone, readWav, sleep, running } = require('../support/rig');

const binaryPath = toolBinary();
// One tone microphone for the recordings that leave its daemon as it was.
const tone = noBinary ? null : startMicrophone({ after: test.after }, '--tone', '440');

test('a held recording stops clean, its WAV as long as the hold', { skip: noBinary }, async (t) => {
  const mic = tone;
  const output = path.join(tempDir(t), 'out.wav');
  const heard = [];
  const rec = startRecording(output, { binaryPath, env: mic.env, onLine: (line) => heard.push(line) });
  await rec.started;
  const startedAt = Date.now();
  await sleep(1000);
  const stopping = rec.stop();
  const held = Date.now() - startedAt;
  const result = await stopping;

  assert.equal(result.status, 0, result.lines.join('\n'));
  assert.equal(result.outcome, 'clean');
  assert.equal(result.killed, false);
  assert.equal(result.bytes, fs.statSync(output).size);
  assert.equal(result.lines.at(-1), `tavrik-mic: clean stop, ${result.bytes} bytes captured`);
  assert.deepEqual(heard, result.lines);
  assert.ok(result.durationMs >= held);
  const wav = readWav(output);
  assert.deepEqual([wav.format, wav.channels, wav.rate, wav.bits], [1, 1, 16000, 16]);
  assert.equal(wav.dataOffset + wav.dataBytes, wav.fileBytes);
  // The tool records from before "recording started" reaches us until the
  // stop: at least the hold, and not much beyond the time we measured.
  assert.ok(wav.seconds >= held / 1000 - 0.05, `${wav.seconds} s for a ${held} ms hold`);
  assert.ok(wav.seconds <= held / 1000 + 0.5, `${wav.seconds} s for a ${held} ms hold`);
});

// The verdicts that come before recording starts reject `started` with the
// tool's own last line as the message and the line that says why as the
// reason; stop() then resolves with the same.
test('a recording that cannot start rejects started', { skip: noBinary }, async (t) => {
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'empty.conf'), '');
  const cases = [
    {
      name: 'no sound server and no ALSA device',
      status: 3,
      outcome: 'not-started',
      message: /^AVAudioRecorder\.record\(\) returned false/,
      reason: /^no sound server answered; cannot open ALSA device "default" \(No such file or directory\)$/,
      // No server answers, and an empty ALSA configuration has no `default`.
      env: {
        ...process.env,
        PULSE_SERVER: `unix:${dir}/nobody-listens`,
        HOME: dir,
        ALSA_CONFIG_PATH: path.join(dir, 'empty.conf'),
      },
    },
    {
      name: 'not a .wav path',
      status: 4,
      outcome: 'recorder-failed',
      file: 'out.mp3',
      message: /^recorder init failed: unsupported file type for ".*out\.mp3"/,
      reason: /^recorder init failed: unsupported file type for ".*out\.mp3"/,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const mic = tone;
      const output = path.join(dir, c.file ?? 'out.wav');
      const rec = startRecording(output, { binaryPath, env: c.env ?? mic.env });
      const error = await rec.started.then(assert.fail, (e) => e);
      assert.ok(error instanceof RecordingError);
      assert.equal(error.status, c.status, error.lines.join('\n'));
      assert.equal(error.outcome, c.outcome);
      assert.match(error.message, c.message);
      assert.match(error.reason, c.reason);
      assert.equal(error.lines.at(-1), `tavrik-mic: ${error.message}`);
      const result = await rec.stop();
      assert.equal(result.status, c.status);
      assert.equal(result.reason, error.reason);
      assert.equal(result.bytes, -1);
    });
  }
});

// The daemon lets in any client of its own user; another user without the
// cookie is refused. The tool runs as nobody through a wrapper, a copy of
// it where nobody may read it.
test(
  'a sound server that refuses the tool: denied',
  { skip: noBinary || (process.getuid() !== 0 && 'needs root to run the tool as another user') },
  async (t) => {
    const mic = startMicrophone(t, '--auth', 'cookie');
    const dir = tempDir(t);
    fs.chmodSync(dir, 0o755);
    fs.copyFileSync(binaryPath, path.join(dir, 'tavrik-mic'));
    fs.chmodSync(path.join(dir, 'tavrik-mic'), 0o755);
    const wrapper = path.join(dir, 'as-nobody');
    fs.writeFileSync(
      wrapper,
      `#!/bin/sh\nexec runuser -u nobody -- env PULSE_SERVER=${mic.server} ${dir}/tavrik-mic "$@"\n`,
      { mode: 0o755 },
    );
    const rec = startRecording(path.join(dir, 'out.wav'), { binaryPath: wrapper });
    const error = await rec.started.then(assert.fail, (e) => e);
    assert.equal(error.status, 7, error.lines.join('\n'));
    assert.equal(error.outcome, 'denied');
    assert.match(error.message, /^microphone access denied for the parent process\./);
  },
);

// "recording started" waits for the microphone's first audio: a stop while
// it has delivered none finds the header-only file, and `started` learns
// that recording never began.
test('a microphone that delivers nothing: header-only', { skip: noBinary }, async (t) => {
  const mic = startMicrophone(t, '--source', 'pipe');
  const output = path.join(tempDir(t), 'out.wav');
  let waiting;
  const seen = new Promise((resolve) => (waiting = resolve));
  const rec = startRecording(output, {
    binaryPath,
    env: mic.env,
    onLine: (line) => line.includes('calling record()') && waiting(),
  });
  await seen;
  await sleep(300);
  const result = await rec.stop();
  assert.equal(result.status, 6, result.lines.join('\n'));
  assert.equal(result.outcome, 'header-only');
  assert.equal(result.bytes, 44);
  assert.match(result.lines.at(-1), /^tavrik-mic: empty WAV \(44 bytes/);
  await assert.rejects(rec.started, { status: 6 });
});

// A server that hangs keeps the tool from starting; the stop is answered
// with the tool's own verdict, and `started` learns of it too.
test('a stop while the server hangs: stopped-before-start', { skip: noBinary }, async (t) => {
  const mic = startMicrophone(t, '--tone', '440');
  mic.freeze();
  const output = path.join(tempDir(t), 'out.wav');
  let starting;
  const seen = new Promise((resolve) => (starting = resolve));
  const rec = startRecording(output, {
    binaryPath,
    env: mic.env,
    onLine: (line) => line.startsWith('tavrik-mic: starting') && starting(),
  });
  await seen;
  await sleep(300);
  const result = await rec.stop();
  assert.equal(result.status, 8, result.lines.join('\n'));
  assert.equal(result.outcome, 'stopped-before-start');
  assert.match(result.lines.at(-1), /^tavrik-mic: received SIGTERM during initialization/);
  await assert.rejects(rec.started, { outcome: 'stopped-before-start', status: 8 });
});

// stop() right after the spawn: a SIGTERM before the tool takes it as an
// event kills it with no verdict (or is lost while it is ignored); the
// client's held stop gets one (recording may have started by the time the
// tool handles it). Measured here: without the wait for the blocked
// signal, 9 of 20 such stops killed the tool. Five in a row catch that.
test('a stop at once still gets the tool verdict', { skip: noBinary }, async (t) => {
  const mic = tone;
  const dir = tempDir(t);
  for (let i = 0; i < 5; i++) {
    const rec = startRecording(path.join(dir, `out${i}.wav`), { binaryPath, env: mic.env });
    const result = await rec.stop();
    assert.equal(result.signal, null, result.lines.join('\n'));
    assert.ok([0, 6, 8].includes(result.status), result.lines.join('\n'));
    assert.equal(result.killed, false);
  }
});

test('stop twice: one stop, the same result', { skip: noBinary }, async (t) => {
  const mic = tone;
  const output = path.join(tempDir(t), 'out.wav');
  const rec = startRecording(output, { binaryPath, env: mic.env });
  await rec.started;
  await sleep(200);
  const [first, second] = await Promise.all([rec.stop(), rec.stop()]);
  assert.equal(first, second);
  assert.equal(first.status, 0, first.lines.join('\n'));
  assert.equal(await rec.stop(), first);
  assert.equal(first.lines.filter((l) => l.startsWith('tavrik-mic: stopping')).length, 1);
});

// A tool that cannot answer the stop (here: frozen by SIGSTOP) is killed
// after stopTimeoutMs; the header it kept up to date leaves a valid file.
test('a tool that does not exit is killed, its file still valid', { skip: noBinary }, async (t) => {
  const mic = tone;
  const output = path.join(tempDir(t), 'out.wav');
  const rec = startRecording(output, { binaryPath, env: mic.env, stopTimeoutMs: 500 });
  await rec.started;
  await sleep(700);
  process.kill(rec.pid, 'SIGSTOP');
  const result = await rec.stop();
  assert.equal(result.outcome, 'killed');
  assert.equal(result.killed, true);
  assert.equal(result.signal, 'SIGKILL');
  const wav = readWav(output);
  assert.equal(wav.riffBytes, wav.fileBytes);
  assert.ok(wav.seconds >= 0.5, `${wav.seconds} s`);
  // A kill can land between a write of samples and the header's update:
  // at most one write (half a second) beyond what the header says.
  const unlisted = wav.fileBytes - wav.dataOffset - wav.dataBytes;
  assert.ok(unlisted >= 0 && unlisted <= 16000, `${unlisted} bytes past the header's count`);
});

// A Node process that exits while recordings run stops each one with the
// graceful stop: the tool finishes its file as at any stop and gives its
// verdict, to a parent that is gone; here a wrapper keeps a copy of its
// lines beside the file. Without the stop it would record on; a SIGKILL
// instead would leave no verdict and lose the audio on its way.
test('recordings stop when Node exits', { skip: noBinary }, async (t) => {
  const dir = tempDir(t);
  const outputs = [path.join(dir, 'one.wav'), path.join(dir, 'two.wav')];
  const wrapper = path.join(dir, 'tavrik-mic');
  fs.writeFileSync(
    wrapper,
    `#!/usr/bin/env bash\nexec 2> >(exec tee -p "\${@: -1}.log" >&2)\nexec ${binaryPath} "$@"\n`,
    { mode: 0o755 },
  );
  const script = path.join(__dirname, '../support/exit-while-recording.js');
  const hold = 500;
  const run = spawnSync(process.execPath, [script, wrapper, String(hold), ...outputs], {
    env: tone.env,
    encoding: 'utf8',
    timeout: 30000,
  });
  assert.equal(run.status, 0, run.stderr);
  const pids = JSON.parse(run.stdout);
  t.after(() => pids.forEach((pid) => running(pid) && process.kill(pid, 'SIGKILL')));
  // The stop's own bound is 1 s; the rest is room for a busy machine.
  const verdict = /^tavrik-mic: clean stop, (\d+) bytes captured$/m;
  const logged = () => outputs.every((output) => verdict.test(fs.readFileSync(`${output}.log`, 'utf8')));
  const deadline = Date.now() + 5000;
  while ((pids.some(running) || !logged()) && Date.now() < deadline) await sleep(20);
  assert.deepEqual(pids.filter(running), [], 'a tool still records after its parent exited');
  for (const output of outputs) {
    const lines = fs.readFileSync(`${output}.log`, 'utf8');
    assert.match(lines, /^tavrik-mic: stopping \(reason=SIGTERM\)$/m, lines);
    assert.equal(Number(verdict.exec(lines)?.[1]), fs.statSync(output).size, lines);
    const wav = readWav(output);
    assert.equal(wav.riffBytes, wav.fileBytes);
    assert.equal(wav.dataOffset + wav.dataBytes, wav.fileBytes);
    assert.ok(wav.seconds >= hold / 1000 - 0.05, `${wav.seconds} s for a ${hold} ms hold`);
  }
});
