// The chat model through the real program: a tools folder whose llama.cpp
// build is the fake llama-server, a model file of the test's own, the start
// through the bridge, the status and log, and the stop (and the quit) that
// end the server.

import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { modelFixture, processesWith } from './model_fixture.mjs';
import { Driver } from './webdriver.mjs';

const binary = process.env.KELNO_BIN;
assert.ok(binary, 'KELNO_BIN must be set (scripts/run-e2e.sh does)');

let driver;
before(async () => { driver = await Driver.start(); });
after(() => driver?.stop());

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, check, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

async function ok(session, command, args) {
  const outcome = await session.invoke(command, args);
  assert.ok(outcome.ok, `${command}: ${outcome.error}`);
  return outcome.value;
}

// The running servers started for `model`, each with its command line.
const serversFor = (model) => processesWith(model);

describe('chat model', () => {
  test('start, status, log and stop through the bridge; quitting ends the server', async () => {
    const { dir, model, wrapper } = modelFixture(binary);
    let session = await driver.openProgram(wrapper);
    try {
      await ok(session, 'auth_guest');
      const started = await ok(session, 'start_model');
      assert.equal(started.running, true);
      assert.equal(started.recipe, 'Tiny');
      assert.equal(started.runtime, 'llama.cpp (legacy) (auto)');
      assert.equal(started.error, null);
      assert.equal(typeof started.port, 'number');
      assert.deepEqual(await ok(session, 'model_status'), started);

      const [server, ...others] = serversFor(model);
      assert.ok(server, 'no server runs for the model');
      assert.deepEqual(others, []);
      assert.equal(server.args[server.args.indexOf('--port') + 1], String(started.port));
      assert.ok(server.args.includes('--api-key-file'));
      // The server is Kelno's alone: nothing but its health answers without the key.
      assert.equal((await fetch(`http://127.0.0.1:${started.port}/health`)).status, 200);
      assert.equal((await fetch(`http://127.0.0.1:${started.port}/v1/models`)).status, 401);

      const log = await ok(session, 'model_log', { lines: 200 });
      assert.ok(log.includes('готовность подтверждена запросом, статус 200 OK'), log.join('\n'));
      assert.equal((await ok(session, 'model_log', { lines: 3 })).length, 3);

      assert.equal(await ok(session, 'stop_model'), null);
      assert.deepEqual(serversFor(model), []);
      const stopped = await ok(session, 'model_status');
      assert.equal(stopped.running, false);
      assert.equal(stopped.error, null);

      // Running again when the program quits.
      assert.equal((await ok(session, 'start_model')).running, true);
      assert.equal(serversFor(model).length, 1);
    } finally {
      await session.end();
      session = null;
    }
    await until('the server to end with the program', () => serversFor(model).length === 0);
    rmSync(dir, { recursive: true, force: true });
  });
});
