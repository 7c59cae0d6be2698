'use strict';
// The packed packages (packaging/npm.sh) installed as an extension author
// installs them: offline, from the .tgz files, into an empty project.
// TAVRIK_NPM_DIR names their folder (CI sets it, so they must be there);
// without it dist/npm is used if packaging/npm.sh has made it.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { repo, tempDir, startMicrophone } = require('../support/rig');

const npmDir = process.env.TAVRIK_NPM_DIR || path.join(repo, 'dist/npm');
const given = Boolean(process.env.TAVRIK_NPM_DIR);
const packages = fs.existsSync(npmDir) ? fs.readdirSync(npmDir).filter((f) => f.endsWith('.tgz')) : [];
const main = packages.find((f) => /^tavrik-mic-\d+\.\d+\.\d+\.tgz$/.test(f));
const platformName = `${process.platform}-${process.arch}`;
const platform = packages.find((f) => f.startsWith(`tavrik-mic-${platformName}-`));
const skip = main && platform ? false : `no packages for ${platformName} in ${npmDir}: run packaging/npm.sh`;
// Where the packages were asked for, a skip would prove nothing.
if (given && skip) throw new Error(skip);

// An empty project with TARBALLS installed from the files alone.
function project(t, ...tarballs) {
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'package.json'), '{ "name": "extension", "private": true }\n');
  execFileSync(
    'npm',
    ['install', '--offline', '--no-audit', '--no-fund', '--cache', path.join(dir, '.npm'),
      ...tarballs.map((f) => path.join(npmDir, f))],
    { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] },
  );
  return dir;
}

function runNode(dir, args, env = process.env) {
  return execFileSync(process.execPath, args, { cwd: dir, env, encoding: 'utf8' }).trim();
}

test('the installed packages find the binary and record', { skip }, async (t) => {
  const dir = project(t, main, platform);
  const binary = runNode(dir, ['-p', "require('tavrik-mic').resolveBinary()"]);
  assert.equal(binary, path.join(dir, `node_modules/@tavrik-mic/${platformName}/bin/tavrik-mic`));
  assert.ok(fs.statSync(binary).mode & 0o100, `${binary} is not executable`);
  // The extension author's first script, as the README gives it.
  const mic = startMicrophone(t, '--tone', '440');
  fs.copyFileSync(path.join(__dirname, '../support/record-one-second.mjs'), path.join(dir, 'record.mjs'));
  assert.equal(runNode(dir, ['record.mjs'], mic.env), 'clean');
  assert.ok(fs.statSync(path.join(dir, 'one-second.wav')).size > 30000);
});

test('without the platform package resolveBinary names it', { skip }, async (t) => {
  const dir = project(t, main);
  const attempt = (preamble) =>
    runNode(dir, ['-e', `${preamble}; try { require('tavrik-mic').resolveBinary() } catch (e) { console.log(e.message) }`]);
  assert.match(attempt(''), new RegExp(`the package @tavrik-mic/${platformName} is not installed`));
  assert.match(
    attempt("Object.defineProperty(process, 'arch', { value: 'mips' })"),
    /no binary for \w+-mips; supported platforms: linux-x64, linux-arm64, linux-arm, win32-x64/,
  );
});
