// A chat turn through the real program: the page listens to the answer's
// events through the bridge while the fake llama-server streams it, and stops
// a slow answer.

import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { modelFixture } from './model_fixture.mjs';
import { Driver } from './webdriver.mjs';

const binary = process.env.KELNO_BIN;
assert.ok(binary, 'KELNO_BIN must be set (scripts/run-e2e.sh does)');

let driver;
let fixture;
let session;

async function ok(command, args) {
  const outcome = await session.invoke(command, args);
  assert.ok(outcome.ok, `${command}: ${outcome.error}`);
  return outcome.value;
}

before(async () => {
  driver = await Driver.start();
  // A slow server: 200 tokens a second, so a long answer can be stopped.
  fixture = modelFixture(binary, { env: { FAKE_LLAMA_TOKENS_PER_SECOND: 200 } });
  session = await driver.openProgram(fixture.wrapper);
  await ok('auth_guest');
  assert.equal((await ok('start_model')).running, true);
});

after(async () => {
  await session?.end();
  driver?.stop();
  if (fixture) rmSync(fixture.dir, { recursive: true, force: true });
});

// Runs one turn in the page and answers what its listeners saw: the deltas,
// the "chat:done" payload and the command's answer. With `stopAfter`, the page
// asks for a stop once that many deltas have arrived.
function turnInPage(args, stopAfter = 0) {
  return session.run(`
    const bridge = window.__KELNO_BRIDGE__;
    const deltas = [];
    let done;
    let finished;
    const over = new Promise((r) => { finished = r; });
    // Key order as the page sees it (WebDriver's answer does not keep it).
    const keys = {};
    const onChunk = bridge.transformCallback((e) => {
      keys.chunk ??= Object.keys(e.payload);
      deltas.push(e.payload);
      if (args[1] && deltas.length === args[1]) bridge.invoke('stop_generation', {});
    });
    const onDone = bridge.transformCallback((e) => {
      keys.done = Object.keys(e.payload);
      done = e.payload;
      finished();
    });
    const ids = [
      ['chat:chunk', await bridge.invoke('plugin:event|listen', { event: 'chat:chunk', target: { kind: 'Any' }, handler: onChunk })],
      ['chat:done', await bridge.invoke('plugin:event|listen', { event: 'chat:done', target: { kind: 'Any' }, handler: onDone })],
    ];
    let answer;
    try { answer = { ok: true, value: await bridge.invoke('chat', args[0]) }; }
    catch (error) { answer = { ok: false, error }; }
    await over;
    for (const [event, eventId] of ids) await bridge.invoke('plugin:event|unlisten', { event, eventId });
    return { deltas, done, answer, keys };`, args, stopAfter);
}

describe('chat', () => {
  test('the answer streams into the page as chunks and ends with one done event', async () => {
    const { deltas, done, answer, keys } = await turnInPage({
      messages: [{ role: 'user', content: 'Привет' }], maxTokens: 5, requestId: 41,
    });
    assert.deepEqual(answer, { ok: true, value: 41 });
    assert.ok(deltas.length > 0 && deltas.length <= 5, JSON.stringify(deltas));
    assert.deepEqual(keys.chunk, ['request_id', 'delta']);
    assert.ok(deltas.every((d) => d.request_id === 41));
    assert.deepEqual(keys.done, [
      'request_id', 'outcome', 'prompt_tokens', 'completion_tokens', 'tok_s', 'truncated', 'error', 'tool_calls',
    ]);
    assert.equal(done.outcome, 'done');
    assert.equal(done.completion_tokens, 5);
    assert.equal(typeof done.prompt_tokens, 'number');
    assert.equal(done.truncated, true);
  });

  test('a stop ends a long answer early, and the next turn runs to its end', async () => {
    const stopped = await turnInPage({ messages: [{ role: 'user', content: 'Длинно' }], maxTokens: 4000 }, 3);
    assert.equal(stopped.answer.ok, true);
    assert.equal(stopped.done.outcome, 'stop');
    assert.ok(stopped.deltas.length < 100, `${stopped.deltas.length} deltas after the stop`);

    const next = await turnInPage({ messages: [{ role: 'user', content: 'Ещё' }], maxTokens: 3 });
    assert.equal(next.done.outcome, 'done');
    assert.equal(next.done.completion_tokens, 3);
  });
});
