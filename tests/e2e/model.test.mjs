// The chat model through the real program: a tools folder whose llama.cpp
// build is the fake llama-server, a model file of the test's own, the start
// through the bridge, the status and log, and the stop (and the quit) that
// end the server.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Driver } from './webdriver.mjs';

const binary = process.env.KELNO_BIN;
assert.ok(binary, 'KELNO_BIN must be set (scripts/run-e2e.sh does)');
// Built beside the program by the same build.
const fakeServer = join(dirname(binary), 'fake_llama_server');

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

// A data root, tools folder and models folder of this test's own, and the
// program behind a wrapper that points it at them.
function modelFixture() {
  const dir = mkdtempSync(join(tmpdir(), 'kelno-model-'));
  mkdirSync(join(dir, 'tools', 'llama'), { recursive: true });
  symlinkSync(fakeServer, join(dir, 'tools', 'llama', 'llama-server'));
  mkdirSync(join(dir, 'models'));
  // The smallest GGUF file: the magic, version 3, no tensors, no metadata.
  const model = join(dir, 'models', 'tiny.gguf');
  writeFileSync(model, Buffer.concat([Buffer.from('GGUF'), Buffer.from([3, 0, 0, 0]), Buffer.alloc(16)]));
  const recipe = { name: 'Tiny', file: 'tiny.gguf', kv_cache: 'q8_0', context: 16384, verified: false };
  const profiles = {};
  for (const tier of ['T1', 'T2', 'T3', 'T4', 'T5']) profiles[tier] = { tier, llm: 'x', recipes: [recipe] };
  mkdirSync(join(dir, 'appdata', 'Kelno'), { recursive: true });
  writeFileSync(join(dir, 'appdata', 'Kelno', 'recipes.json'), JSON.stringify({
    llama_cpp: { repo: 'r', release: 'b1', asset_windows: 'w', asset_cudart: 'c', license: 'MIT' },
    profiles,
  }));
  const wrapper = join(dir, 'kelno');
  writeFileSync(wrapper, `#!/bin/sh
APPDATA="${join(dir, 'appdata')}" KELNO_BIN_DIR="${join(dir, 'tools')}" KELNO_MODELS_DIR="${join(dir, 'models')}" \\
  exec "${binary}" "$@"
`, { mode: 0o755 });
  return { dir, model, wrapper };
}

// The running servers started for `model`, each with its command line.
function serversFor(model) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let args;
    try {
      args = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;  // gone meanwhile
    }
    if (args.includes(model)) found.push({ pid: Number(entry), args });
  }
  return found;
}

describe('chat model', () => {
  test('start, status, log and stop through the bridge; quitting ends the server', async () => {
    const { dir, model, wrapper } = modelFixture();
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
