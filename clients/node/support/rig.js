'use strict';
// What the client's tests share: the tool under test, the tests' private
// microphone (tests/support/testmic.sh), scratch folders and a WAV reader.
// It lives outside test/ so that `node --test` does not run it as a test.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const repo = path.resolve(__dirname, '../../..');
const testmic = path.join(repo, 'tests/support/testmic.sh');

// TAVRIK_BIN names the binary; without it, the plain build's. Null when
// neither exists, so the tests that need it skip and say why.
function toolBinary() {
  const binary = process.env.TAVRIK_BIN || path.join(repo, 'build/tavrik-mic');
  if (fs.existsSync(binary)) return binary;
  if (process.env.TAVRIK_BIN) throw new Error(`TAVRIK_BIN=${binary} does not exist`);
  return null;
}

const noBinary = toolBinary() ? false : 'no build/tavrik-mic: build it or set TAVRIK_BIN';

function fake(name) {
  return path.join(__dirname, 'fake', `${name}.sh`);
}

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrik-node-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A private microphone (testmic.sh start DIR OPTIONS...), stopped after the
// test; env reaches it and nothing else.
function startMicrophone(t, ...options) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrik-node-mic-'));
  // The daemon goes first, then its folder (hooks run in the order given).
  t.after(() => {
    execFileSync('bash', [testmic, 'stop', dir], { stdio: 'ignore' });
    fs.rmSync(dir, { recursive: true, force: true });
  });
  execFileSync('bash', [testmic, 'start', dir, ...options], { stdio: ['ignore', 'ignore', 'inherit'] });
  const control = (command) => execFileSync('bash', [testmic, command, dir], { stdio: 'ignore' });
  return {
    dir,
    server: `unix:${dir}/native`,
    env: { ...process.env, PULSE_SERVER: `unix:${dir}/native` },
    freeze: () => control('freeze'),
    thaw: () => control('thaw'),
  };
}

// The parts of a 16 kHz mono 16-bit WAV the tests check, or an Error.
function readWav(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.toString('latin1', 0, 4) !== 'RIFF' || bytes.toString('latin1', 8, 12) !== 'WAVE') {
    throw new Error(`${file} is not a WAV file`);
  }
  const wav = { fileBytes: bytes.length, riffBytes: bytes.readUInt32LE(4) + 8 };
  for (let at = 12; at + 8 <= bytes.length; ) {
    const id = bytes.toString('latin1', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      wav.format = bytes.readUInt16LE(at + 8);
      wav.channels = bytes.readUInt16LE(at + 10);
      wav.rate = bytes.readUInt32LE(at + 12);
      wav.bits = bytes.readUInt16LE(at + 22);
    } else if (id === 'data') {
      wav.dataOffset = at + 8;
      wav.dataBytes = size;
      break;
    }
    at += 8 + size + (size % 2);
  }
  if (wav.dataBytes === undefined) throw new Error(`${file} has no data chunk`);
  wav.seconds = wav.dataBytes / 2 / 16000;
  return wav;
}

// Whether a process still runs: a zombie (ended, not yet reaped by the
// init process that inherited it) does not.
function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

module.exports = { repo, toolBinary, noBinary, fake, tempDir, startMicrophone, readWav, sleep, running };
