// A 50 MiB attachment handed through the real program's bridge to the core
// without a blow-up of memory. A file of its own: it keeps the page busy for
// a while, and it runs beside the other files (and beside the long text of
// large_calls).

import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { modelFixture, processesWith } from './model_fixture.mjs';
import { Driver } from './webdriver.mjs';

const binary = process.env.KELNO_BIN;
assert.ok(binary, 'KELNO_BIN must be set (scripts/run-e2e.sh does)');

let driver;
let fixture;
let session;

before(async () => {
  driver = await Driver.start();
  // The fixture gives the program a data folder of its own, by which the
  // memory figures below find it among other runs of the same binary.
  fixture = modelFixture(binary);
  session = await driver.openProgram(fixture.wrapper);
  await session.ok('auth_guest');
});

after(async () => {
  await session?.end();
  driver?.stop();
  if (fixture) rmSync(fixture.dir, { recursive: true, force: true });
});

// The peak and current resident memory of the program, in bytes.
function programMemory() {
  const [program] = processesWith(binary, `APPDATA=${join(fixture.dir, 'appdata')}`);
  assert.ok(program, 'the program is not running');
  const status = readFileSync(`/proc/${program.pid}/status`, 'utf8');
  const kib = (field) => Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(status)[1]) * 1024;
  return { peak: kib('VmHWM'), now: kib('VmRSS') };
}

describe('attachments', () => {
  test('a 50 MiB attachment passes through the bridge as numbers without a blow-up of memory', async () => {
    const size = 50 * 1024 * 1024;
    const before = programMemory();
    // Fifty million numbers through the bridge take a while on a busy machine.
    await session.scriptTimeout(120000);
    const info = await session.run(`
      // The numbers made the way the chat view makes them.
      const data = new Array(args[0]);
      for (let i = 0; i < data.length; i++) data[i] = (i * 7919) & 255;
      return await window.__KELNO_BRIDGE__.invoke('attachment_add',
        { name: 'big.bin', mime: 'application/octet-stream', data });`, size);
    const afterCall = programMemory();
    assert.equal(info.sizeBytes, size);
    assert.equal(info.name, 'big.bin');
    assert.match(info.id, /^[0-9a-f]{64}$/);
    const growth = afterCall.peak - Math.max(before.now, 1);
    console.log(`50 MiB attachment: peak memory of the program grew by ${(growth / 2 ** 20).toFixed(0)} MiB ` +
      `(${(growth / size).toFixed(1)}x the file)`);
    assert.ok(growth < 10 * size, `memory grew by ${(growth / size).toFixed(1)}x the file`);
    assert.equal(await session.ok('attachments_delete', { id: info.id }), null);
    assert.equal(await session.ok('attachments_delete', { id: info.id }), null);
  });
});
