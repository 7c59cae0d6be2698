'use strict';
// The Windows stop path: the client closes the tool's standard input (a
// kill there ends a process at once, with no verdict); the stream of the
// file as the Windows tool writes it (Node here is Linux's, so Windows'
// file sharing is not what lets it read). Driven through Wine against the
// Windows build (TAVRIK_WIN_EXE, or the win32-x64 package that
// packaging/npm.sh made) and the private microphone, which Wine's audio
// driver reaches through PULSE_SERVER.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { repo, tempDir, startMicrophone, readWav } = require('../support/rig');

function windowsTool(t) {
  if (process.env.TAVRIK_WIN_EXE) return process.env.TAVRIK_WIN_EXE;
  const npmDir = process.env.TAVRIK_NPM_DIR || path.join(repo, 'dist/npm');
  const tarball = fs.existsSync(npmDir) && fs.readdirSync(npmDir).find((f) => f.startsWith('tavrik-mic-win32-x64-'));
  if (!tarball) return null;
  const dir = tempDir(t);
  execFileSync('tar', ['-C', dir, '-xzf', path.join(npmDir, tarball), 'package/bin/tavrik-mic.exe']);
  return path.join(dir, 'package/bin/tavrik-mic.exe');
}

// Debian's `wine` command comes with the package wine; wine64 alone (no
// recommends) has only the loader and server in /usr/lib/wine.
function found(command, fallback) {
  const which = spawnSync('sh', ['-c', `command -v ${command}`], { encoding: 'utf8' });
  if (which.status === 0) return which.stdout.trim();
  return fs.existsSync(fallback) ? fallback : null;
}
const wine = found('wine', '/usr/lib/wine/wine64');
const wineserver = found('wineserver', '/usr/lib/wine/wineserver64');

test('on Windows the stop closes stdin and the tool answers it', async (t) => {
  const exe = windowsTool(t);
  if (!exe) return t.skip('no Windows build: set TAVRIK_WIN_EXE or run packaging/npm.sh with the Windows zip in dist/');
  if (!wine || !wineserver) return t.skip('no wine');
  const mic = startMicrophone(t, '--tone', '440');
  const dir = tempDir(t);
  const env = { ...mic.env, WINEPREFIX: path.join(dir, 'prefix'), WINEDEBUG: '-all' };
  // A new prefix is made on first use, with lines of Wine's own: before.
  execFileSync(wine, ['wineboot', '--init'], { env, stdio: 'ignore' });
  t.after(() => spawnSync(wineserver, ['-k'], { env }));
  const wrapper = path.join(dir, 'tavrik-mic');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec "${wine}" "${exe}" "$@"\n`, { mode: 0o755 });
  const output = path.join(dir, 'out.wav');

  const run = spawnSync(process.execPath, [path.join(__dirname, '../support/as-windows.js'), wrapper, output, '1000'], {
    env,
    encoding: 'utf8',
  });
  assert.equal(run.status, 0, run.stderr);
  const result = JSON.parse(run.stdout);
  assert.equal(result.killed, false, result.lines.join('\n'));
  assert.equal(result.status, 0, result.lines.join('\n'));
  assert.equal(result.outcome, 'clean');
  assert.equal(result.bytes, fs.statSync(output).size);
  const wav = readWav(output);
  assert.deepEqual([wav.format, wav.channels, wav.rate, wav.bits], [1, 1, 16000, 16]);
  assert.ok(wav.seconds >= 0.9, `${wav.seconds} s for a 1 s hold`);
  const data = fs.readFileSync(output).subarray(wav.dataOffset);
  assert.ok(Buffer.from(result.streamed, 'base64').equals(data), 'the stream is not the file');
  assert.equal(result.audioMs, data.length / 32);
});
