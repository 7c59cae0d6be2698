'use strict';
// What the client streams while the tool records: the samples of the
// growing file, its levels, and the whole file's figures in the result;
// against the real tool and the tests' private microphones, and a fake
// whose file is laid out as the tool's never is.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startRecording } = require('..');
const { toolBinary, noBinary, fake, tempDir, startMicrophone, readWav, sleep } = require('../support/rig');

const binaryPath = toolBinary();
const tone = noBinary ? null : startMicrophone({ after: test.after }, '--tone', '440');
// The private microphone's 440 Hz tone is a sine at half of full scale.
const TONE_PEAK_DBFS = 20 * Math.log10(0.5);
const TONE_RMS_DBFS = TONE_PEAK_DBFS - 10 * Math.log10(2);

// A recording whose streamed samples and levels are kept, as an extension
// would show and forward them.
function streamed(output, options) {
  const heard = { chunks: [], levels: [], bytes: 0 };
  const rec = startRecording(output, {
    ...options,
    onAudio: (samples) => {
      assert.ok(samples instanceof Int16Array);
      heard.chunks.push(Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength));
      heard.bytes += samples.byteLength;
    },
    onLevel: (level) => heard.levels.push(level),
  });
  return { rec, heard, audio: () => Buffer.concat(heard.chunks) };
}

function fileData(output) {
  const wav = readWav(output);
  return fs.readFileSync(output).subarray(wav.dataOffset);
}

test('the stream is the file: every sample once, in order, as it is written', { skip: noBinary }, async (t) => {
  const output = path.join(tempDir(t), 'out.wav');
  const { rec, heard, audio } = streamed(output, { binaryPath, env: tone.env });
  await rec.started;
  // While the tool records, what the file held a moment ago has been
  // streamed: the product's bound is 100 ms; the rig gives 500.
  const seen = [];
  for (const until = Date.now() + 1500; Date.now() < until; ) {
    seen.push({ at: Date.now(), file: fs.statSync(output).size - 44, streamed: heard.bytes });
    await sleep(50);
  }
  const levelsWhileRecording = heard.levels.length;
  const result = await rec.stop();
  assert.equal(result.status, 0, result.lines.join('\n'));

  const data = fileData(output);
  assert.ok(audio().equals(data), `${audio().length} bytes streamed, ${data.length} in the file`);
  for (const early of seen) {
    const later = seen.find((s) => s.at >= early.at + 500);
    const what = `${early.file} bytes in the file, ${later?.streamed} streamed 500 ms later`;
    if (later) assert.ok(later.streamed >= early.file, what);
  }
  assert.equal(result.audioMs, data.length / 32);
  assert.equal(result.maxDurationReached, false);

  // One level per 50 ms of audio, from the start of the file, most of them
  // while the tool records; each within 1 dB of the tone but the first,
  // which holds the resampler's first few distorted samples.
  assert.deepEqual(
    heard.levels.map((level) => level.atMs),
    Array.from({ length: Math.floor(result.audioMs / 50) }, (_, i) => 50 * (i + 1)),
  );
  assert.ok(levelsWhileRecording >= 20, `${levelsWhileRecording} levels during a 1.5 s hold`);
  for (const level of heard.levels.slice(1)) {
    assert.ok(Math.abs(level.peakDbfs - TONE_PEAK_DBFS) < 1, `peak ${level.peakDbfs} dBFS at ${level.atMs} ms`);
    assert.ok(Math.abs(level.rmsDbfs - TONE_RMS_DBFS) < 1, `RMS ${level.rmsDbfs} dBFS at ${level.atMs} ms`);
  }
  assert.ok(Math.abs(result.rmsDbfs - TONE_RMS_DBFS) < 1, `whole file RMS ${result.rmsDbfs} dBFS`);
  assert.ok(result.peakDbfs >= TONE_PEAK_DBFS - 1 && result.peakDbfs <= 0, `whole file peak ${result.peakDbfs} dBFS`);
});

// The tool's header is 44 bytes; a reader that assumed so, or went by the
// header's sizes while they are 0, or took half a sample, would misread
// this one.
test('the data chunk is found, and a sample cut by a write is read whole', async (t) => {
  const output = path.join(tempDir(t), 'out.wav');
  const { rec, audio } = streamed(output, { binaryPath: fake('grows') });
  await rec.started;
  await sleep(600);
  const result = await rec.stop();
  assert.equal(result.status, 0, result.lines.join('\n'));
  const data = fileData(output);
  assert.equal(readWav(output).dataOffset, 56);
  assert.ok(data.length > 3000, `${data.length} bytes`);
  assert.ok(audio().equals(data), `${audio().length} bytes streamed, ${data.length} in the file`);
  assert.equal(result.audioMs, data.length / 32);
});

// maxDurationMs: the client stops the tool itself; the recording then
// ends as at any stop, and stop() afterwards is that ending.
test('maxDurationMs: the client stops the tool, the file complete', { skip: noBinary, timeout: 20000 }, async (t) => {
  const output = path.join(tempDir(t), 'out.wav');
  const maxDurationMs = 700;
  const { rec, audio } = streamed(output, { binaryPath, env: tone.env, maxDurationMs });
  await rec.started;
  const startedAt = Date.now();
  const result = await rec.ended;
  const took = Date.now() - startedAt;
  assert.equal(result.status, 0, result.lines.join('\n'));
  assert.equal(result.maxDurationReached, true);
  assert.ok(result.lines.includes('tavrik-mic: stopping (reason=SIGTERM)'));
  assert.ok(took >= maxDurationMs - 2, `ended ${took} ms after "recording started"`);
  assert.equal(await rec.stop(), result);
  const wav = readWav(output);
  assert.equal(wav.dataOffset + wav.dataBytes, wav.fileBytes);
  assert.ok(wav.seconds * 1000 >= maxDurationMs - 20, `${wav.seconds} s for ${maxDurationMs} ms`);
  assert.ok(audio().equals(fileData(output)));
});

// The stream ends with the tool: after a kill nobody asked for, what the
// file holds (up to its last byte) has been streamed when stop() rejects,
// and nothing comes after.
test('a tool that dies mid-recording ends the stream and rejects', { skip: noBinary }, async (t) => {
  const output = path.join(tempDir(t), 'out.wav');
  const { rec, heard, audio } = streamed(output, { binaryPath, env: tone.env });
  await rec.started;
  await sleep(500);
  process.kill(rec.pid, 'SIGKILL');
  const error = await rec.ended.then(assert.fail, (e) => e);
  assert.equal(error.outcome, 'crashed');
  assert.equal(error.signal, 'SIGKILL');
  await assert.rejects(rec.stop(), { outcome: 'crashed' });
  const streamedAtEnd = heard.bytes;
  await sleep(200);
  assert.equal(heard.bytes, streamedAtEnd, 'audio streamed after the end');
  const whole = fileData(output);
  assert.ok(whole.length >= 16000 * 2 * 0.4, `${whole.length} bytes`);
  assert.ok(audio().equals(whole.subarray(0, whole.length & ~1)));
});

// No samples, or nothing but zeros: levels of digital silence are
// -Infinity, never NaN.
test('silence and no audio in the figures', { skip: noBinary }, async (t) => {
  const cases = [
    { name: 'a microphone that delivers nothing', source: 'pipe', audio: false },
    { name: 'a microphone that delivers zeros', source: 'sink', audio: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const mic = startMicrophone(t, '--source', c.source);
      const output = path.join(tempDir(t), 'out.wav');
      const { rec, heard } = streamed(output, { binaryPath, env: mic.env });
      // A microphone that delivers nothing never starts: the stop comes
      // while the tool waits for its first audio.
      await sleep(800);
      const result = await rec.stop();
      assert.equal(result.peakDbfs, -Infinity, result.lines.join('\n'));
      assert.equal(result.rmsDbfs, -Infinity);
      if (!c.audio) {
        assert.equal(result.audioMs, 0);
        assert.equal(heard.bytes, 0);
        return;
      }
      assert.ok(result.audioMs >= 300, `${result.audioMs} ms`);
      assert.ok(heard.levels.length >= 6);
      for (const level of heard.levels) assert.deepEqual([level.peakDbfs, level.rmsDbfs], [-Infinity, -Infinity]);
    });
  }
});
