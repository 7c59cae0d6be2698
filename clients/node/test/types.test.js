'use strict';
// index.d.ts against typecheck/usage.ts, an extension's use of the client,
// with the compiler package-lock.json pins (`npm ci` in clients/node).

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const client = path.join(__dirname, '..');
const tsc = path.join(client, 'node_modules/typescript/bin/tsc');
const skip = fs.existsSync(tsc) ? false : 'no TypeScript: run npm ci in clients/node';

test('the declarations compile with an extension using them', { skip }, () => {
  const run = spawnSync(process.execPath, [tsc, '--noEmit', '-p', client], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stdout + run.stderr);
});
