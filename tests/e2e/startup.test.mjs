// What a start does before the first window: temporary files that an earlier
// run left when it was killed in the middle of a write are removed, and
// nothing else is.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Driver } from './webdriver.mjs';

const binary = process.env.KELNO_BIN;
const appData = process.env.APPDATA;
const config = process.env.XDG_CONFIG_HOME;
assert.ok(binary && appData && config, 'KELNO_BIN, APPDATA and XDG_CONFIG_HOME must be set (scripts/run-e2e.sh does)');

let driver;
before(async () => { driver = await Driver.start(); });
after(() => driver?.stop());

test('a start removes exactly the stale temporary files of interrupted writes', async () => {
  // No process runs under pid_max itself; the test runner itself does run.
  const dead = Number(readFileSync('/proc/sys/kernel/pid_max', 'utf8').trim());
  const root = join(appData, 'Kelno');
  const data = join(root, 'users', 'startup-probe', 'data');
  const keys = join(appData, 'Kelno-keys');
  mkdirSync(data, { recursive: true });
  mkdirSync(keys, { recursive: true, mode: 0o700 });
  const planted = [
    [join(data, `.kelno-secretary.db-${dead}-0.tmp`), false],
    [join(root, `.kelno-remembered-session.dpapi-${dead}-7.tmp`), false],
    [join(root, `kelno-protected-${dead}-0a1b2c3d.tmp`), false],
    [join(keys, `.kelno-protected-files.key-${dead}-0.tmp`), false],
    [join(data, `.kelno-live.json-${process.pid}-0.tmp`), true],
    [join(data, 'notes-1-2.tmp'), true],
    [join(root, 'keep.txt'), true],
  ];
  const hourAgo = new Date(Date.now() - 3600 * 1000);
  for (const [path] of planted) {
    writeFileSync(path, 'x');
    utimesSync(path, hourAgo, hourAgo);
  }

  const session = await driver.openProgram(binary);
  try {
    for (const [path, kept] of planted) assert.equal(existsSync(path), kept, path);
  } finally {
    await session.end();
  }
});
