'use strict';
// Choosing the microphone: listDevices() and startRecording's `device`,
// against a fake that answers as the tool does (every answer on demand)
// and against the real tool where it lists devices.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { listDevices, startRecording, RecordingError } = require('..');
const { toolBinary, noBinary, fake, tempDir, startMicrophone, readWav, sleep } = require('../support/rig');

const withFake = (env) => ({ binaryPath: fake('devices'), env: { ...process.env, ...env } });

test('listDevices: the tool answers, the client hands over the list or why not', async (t) => {
  const webcam = {
    id: 'alsa_input.usb-046d_0825-00.mono-fallback',
    name: 'Webcam C270 Mono',
    default: false,
    monitor: false,
  };
  const odd = { id: 'a "quoted" \\ id', name: 'Micro « 1 »\tnew', default: true, monitor: false };
  const monitor = { id: 'null.monitor', name: 'Monitor of Null Output', default: false, monitor: true };
  const cases = [
    {
      name: 'three devices, escapes and non-ASCII',
      env: { FAKE_DEVICES: [webcam, odd, monitor].map((d) => `${JSON.stringify(d)}\n`).join('') },
      devices: [webcam, odd, monitor],
    },
    { name: 'no devices at all', env: { FAKE_DEVICES: '' }, devices: [] },
    {
      name: 'a sound server that does not answer',
      env: {
        FAKE_SAYS: 'tavrik-mic: sound server "unix:/run/x" did not answer within 5 s',
        FAKE_STATUS: '3',
      },
      error: {
        outcome: 'not-started',
        status: 3,
        reason: 'sound server "unix:/run/x" did not answer within 5 s',
        message: 'sound server "unix:/run/x" did not answer within 5 s',
      },
    },
    {
      name: 'a line that is not a device',
      env: { FAKE_DEVICES: `${JSON.stringify(webcam)}\n{"id":"x","name":"y"}\n` },
      error: {
        outcome: 'crashed',
        status: 0,
        reason: null,
        message: 'tavrik-mic --list-devices wrote a line that is not a device: {"id":"x","name":"y"}',
      },
    },
    {
      name: 'a tool that never answers',
      env: { FAKE_HANG: '1' },
      timeoutMs: 300,
      error: {
        outcome: 'killed',
        signal: 'SIGKILL',
        reason: null,
        message: 'tavrik-mic --list-devices did not answer within 300 ms',
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const listing = listDevices({ ...withFake(c.env), timeoutMs: c.timeoutMs });
      if (c.devices) return assert.deepEqual(await listing, c.devices);
      const error = await listing.then(assert.fail, (e) => e);
      assert.ok(error instanceof RecordingError);
      for (const [key, value] of Object.entries(c.error)) assert.equal(error[key], value, key);
    });
  }
  await t.test('a binary that cannot be run', async () => {
    await assert.rejects(listDevices({ binaryPath: '/nonexistent/tavrik-mic' }), {
      name: 'RecordingError',
      outcome: 'crashed',
      message: /^cannot run \/nonexistent\/tavrik-mic: .*ENOENT/,
    });
  });
});

// The fake knows no microphone: it says so for the id it was given after
// --device, before the path, as the tool does.
test('a device that does not exist rejects started: not-started, naming it', async () => {
  const rec = startRecording('/tmp/out.wav', { ...withFake({}), device: 'usb "mic" 2' });
  const error = await rec.started.then(assert.fail, (e) => e);
  assert.equal(error.outcome, 'not-started');
  assert.equal(error.reason, 'the microphone "usb "mic" 2" does not exist (No such entity)');
  assert.equal(error.lines[0], 'tavrik-mic: starting (output=/tmp/out.wav)');
  assert.equal((await rec.stop()).outcome, 'not-started');
  assert.throws(() => startRecording('/tmp/out.wav', { ...withFake({}), device: { id: 'x' } }), TypeError);
});

// The real tool, where it has the option (a build before device choice,
// or one whose platform cannot list yet, says so and the test skips).
function listingSkip() {
  if (noBinary) return noBinary;
  const env = { ...process.env, PULSE_SERVER: 'unix:/nonexistent' };
  const run = spawnSync(toolBinary(), ['--list-devices'], { encoding: 'utf8', env });
  const unsupported = /output=.*--list-devices\)|not supported on this system/.exec(run.stderr);
  return unsupported ? `this tavrik-mic cannot list devices: ${run.stderr.trim().split('\n').at(-1)}` : false;
}

// The frequency of a tone in a 16-bit mono WAV, from its sign changes.
function toneHz(file) {
  const wav = readWav(file);
  const bytes = fs.readFileSync(file).subarray(wav.dataOffset);
  const samples = new Int16Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + (bytes.length & ~1)));
  let changes = 0;
  for (let i = 1; i < samples.length; i++) if (samples[i] < 0 !== samples[i - 1] < 0) changes++;
  return changes / 2 / wav.seconds;
}

// The private daemon's default source is its null sink's monitor (440 Hz);
// a second null sink plays 660 Hz, and a remapped source of its monitor is
// a second microphone, not a monitor. A low-latency stream keeps that sink
// rendering only a few ms ahead, as tests/support/testmic.sh does for the
// first.
const realTool = { skip: listingSkip(), timeout: 60000 };
test('the real tool: list, record the one picked, refuse a missing one', realTool, async (t) => {
  const mic = startMicrophone(t, '--tone', '440');
  const pactl = (...args) => execFileSync('pactl', args, { env: mic.env, stdio: 'ignore' });
  pactl('load-module', 'module-null-sink', 'sink_name=other');
  pactl('load-module', 'module-sine', 'sink=other', 'frequency=660');
  pactl('load-module', 'module-remap-source', 'source_name=second', 'master=other.monitor',
    'source_properties=device.description=Second');
  const keeper = spawn('sh', ['-c', 'exec pacat --playback --latency-msec=20 -d other </dev/zero'], {
    env: mic.env,
    stdio: 'ignore',
  });
  t.after(() => keeper.kill());
  // The new sink renders its first two seconds at once: recorders get
  // nothing until they have played out. A witness on the microphone says
  // when it delivers.
  const witness = spawn('pacat', ['--record', '-d', 'second', '--latency-msec=20'], {
    env: mic.env,
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let heard = 0;
  witness.stdout.on('data', (chunk) => (heard += chunk.length));
  for (const deadline = Date.now() + 30000; heard < 19200 && Date.now() < deadline; ) await sleep(50);
  witness.kill();
  assert.ok(heard >= 19200, 'the second microphone delivers nothing');

  const devices = await listDevices({ binaryPath: toolBinary(), env: mic.env });
  const byId = Object.fromEntries(devices.map((d) => [d.id, d]));
  assert.deepEqual(byId['null.monitor'], { ...byId['null.monitor'], default: true, monitor: true });
  assert.equal(byId['other.monitor']?.monitor, true);
  assert.deepEqual(byId.second, { id: 'second', name: 'Second', default: false, monitor: false });
  assert.equal(devices.filter((d) => d.default).length, 1);

  const dir = tempDir(t);
  const output = path.join(dir, 'second.wav');
  const picked = startRecording(output, { binaryPath: toolBinary(), env: mic.env, device: 'second' });
  await picked.started;
  await sleep(1000);
  const result = await picked.stop();
  assert.equal(result.status, 0, result.lines.join('\n'));
  assert.ok(readWav(output).seconds >= 0.9);
  const hz = toneHz(output);
  assert.ok(Math.abs(hz - 660) < 20, `${hz} Hz recorded: not the chosen microphone's tone`);

  const missing = startRecording(path.join(dir, 'missing.wav'), {
    binaryPath: toolBinary(),
    env: mic.env,
    device: 'no-such-mic',
  });
  const error = await missing.started.then(assert.fail, (e) => e);
  assert.equal(error.outcome, 'not-started', error.lines.join('\n'));
  assert.match(error.reason, /^the microphone "no-such-mic" does not exist \(.+\)$/);
});
