// A call too large for one bridge message through the real program: a long
// text saved and read back whole. A file of its own: it keeps the page busy
// for a while, and it runs beside the other files.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Driver } from './webdriver.mjs';

const binary = process.env.KELNO_BIN;
assert.ok(binary, 'KELNO_BIN must be set (scripts/run-e2e.sh does)');

let driver;
let session;

before(async () => {
  driver = await Driver.start();
  session = await driver.openProgram(binary);
  await session.ok('auth_guest');
});

after(async () => {
  await session?.end();
  driver?.stop();
});

describe('large calls', () => {
  test('a call larger than one bridge message arrives whole, whatever character a part ends in', async () => {
    // Two texts one unit apart: in one of them a part ends inside a
    // surrogate pair, which a careless cut would break.
    for (const lead of ['', 'ж']) {
      const content = lead + '😀я'.repeat(1_500_000);
      const same = await session.run(`
        const bridge = window.__KELNO_BRIDGE__;
        const saved = await bridge.invoke('chat_history_save', { messages: [{ role: 'user', content: args[0] }] });
        const stored = await bridge.invoke('chat_history_get', { id: saved.id });
        await bridge.invoke('chat_history_delete', { id: saved.id });
        return stored.messages[0].content === args[0];`, content);
      assert.equal(same, true, `lead ${JSON.stringify(lead)}`);
    }
  });
});
