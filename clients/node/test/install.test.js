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
      ...tarballs.map((f) => (f.startsWith('-') ? f : path.join(npmDir, f)))],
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
    /no binary for \w+-mips; supported platforms: linux-x64, linux-arm64, linux-arm, win32-x64, darwin-x64, darwin-arm64$/m,
  );
});

// Each platform package's binary, by its first bytes: the object format
// its `os` runs and the machine its `cpu` names.
const machines = {
  'linux-x64': { format: 'ELF', machine: 62 },
  'linux-arm64': { format: 'ELF', machine: 183 },
  'linux-arm': { format: 'ELF', machine: 40 },
  'win32-x64': { format: 'PE', machine: 0x8664 },
  'darwin-x64': { format: 'Mach-O', machine: 0x01000007 },
  'darwin-arm64': { format: 'Mach-O', machine: 0x0100000c },
};

function objectFormat(bytes) {
  if (bytes.readUInt32BE(0) === 0x7f454c46) return { format: 'ELF', machine: bytes.readUInt16LE(18) };
  if (bytes.toString('latin1', 0, 2) === 'MZ') {
    return { format: 'PE', machine: bytes.readUInt16LE(bytes.readUInt32LE(0x3c) + 4) };
  }
  // A thin 64-bit Mach-O (a universal one starts 0xcafebabe).
  if (bytes.readUInt32LE(0) === 0xfeedfacf) return { format: 'Mach-O', machine: bytes.readUInt32LE(4) };
  return { format: `unknown (${bytes.toString('hex', 0, 4)})`, machine: null };
}

function packed(file, entry) {
  return execFileSync('tar', ['-xzOf', path.join(npmDir, file), `package/${entry}`], {
    maxBuffer: 256 << 20,
  });
}

test('each platform package holds a binary for its os and cpu', { skip }, () => {
  const names = packages.filter((f) => f !== main).map((f) => f.match(/^tavrik-mic-(.+)-\d+\.\d+\.\d+\.tgz$/)[1]);
  // Where the packages were asked for, every platform this tree builds is there.
  if (given) {
    const built = ['linux-x64', 'linux-arm64', 'linux-arm'];
    if (fs.existsSync(path.join(repo, 'platform/windows'))) built.push('win32-x64');
    if (fs.existsSync(path.join(repo, 'platform/macos'))) built.push('darwin-x64', 'darwin-arm64');
    assert.deepEqual([...names].sort(), built.sort());
  }
  const version = JSON.parse(packed(main, 'package.json')).version;
  assert.deepEqual(
    JSON.parse(packed(main, 'package.json')).optionalDependencies,
    Object.fromEntries(names.map((name) => [`@tavrik-mic/${name}`, version])),
  );
  for (const name of names) {
    const file = packages.find((f) => f.startsWith(`tavrik-mic-${name}-`));
    const manifest = JSON.parse(packed(file, 'package.json'));
    const [os, cpu] = name.split('-');
    assert.deepEqual([manifest.name, manifest.os, manifest.cpu], [`@tavrik-mic/${name}`, [os], [cpu]]);
    const binary = os === 'win32' ? 'bin/tavrik-mic.exe' : 'bin/tavrik-mic';
    assert.deepEqual(objectFormat(packed(file, binary)), machines[name], `${file}: ${binary}`);
  }
});

// npm installs a package built for another platform only when forced, as
// an extension packaged once per target stages it; the client then finds
// it by the platform and arch Node reports there.
test('resolveBinary finds the macOS packages', { skip }, async (t) => {
  for (const name of ['darwin-x64', 'darwin-arm64']) {
    const file = packages.find((f) => f.startsWith(`tavrik-mic-${name}-`));
    if (!file && !given) continue;
    assert.ok(file, `no ${name} package in ${npmDir}`);
    const dir = project(t, '--force', main, file);
    const [platform, arch] = name.split('-');
    const spoof = `Object.defineProperty(process, 'platform', { value: '${platform}' });
      Object.defineProperty(process, 'arch', { value: '${arch}' })`;
    const binary = runNode(dir, ['-e', `${spoof}; console.log(require('tavrik-mic').resolveBinary())`]);
    assert.equal(binary, path.join(dir, `node_modules/@tavrik-mic/${name}/bin/tavrik-mic`));
    assert.ok(fs.statSync(binary).mode & 0o100, `${binary} is not executable`);
  }
});
