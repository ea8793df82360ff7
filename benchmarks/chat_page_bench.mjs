// How fast a streamed chat answer reaches the page through the window
// program's bridge, against the same server read directly:
//   (a) a minimal SSE reader in this script (fetch, lines split and parsed);
//   (c) the real window program under a virtual display: the page listens to
//       "chat:chunk" and "chat:done" through the bridge and calls `chat`.
// The runs take turns on the one server the program started; each figure is
// the median of the runs. Every run checks that the page received every
// delta, in order: its text must equal the directly read one.
//
// Run by `make bench-chat` through scripts/run-e2e.sh (KELNO_BIN set);
// BENCH_TOKENS, BENCH_RATE (tokens/s of the fake; 0: full speed), BENCH_RUNS;
// KELNO_LLAMA_SERVER and KELNO_BENCH_MODEL for a real server.

import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';

import { modelFixture, processesWith } from '../tests/e2e/model_fixture.mjs';
import { Driver } from '../tests/e2e/webdriver.mjs';

const binary = process.env.KELNO_BIN;
assert.ok(binary, 'KELNO_BIN must be set (scripts/run-e2e.sh does)');
const tokens = Number(process.env.BENCH_TOKENS || 4096);
const rate = Number(process.env.BENCH_RATE || 0);
const runs = Math.max(1, Number(process.env.BENCH_RUNS || 9));
const realServer = process.env.KELNO_LLAMA_SERVER;
const realModel = process.env.KELNO_BENCH_MODEL;
const prompt = 'Расскажи длинную историю.';

const median = (values) => {
  const s = [...values].sort((x, y) => x - y);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};

// The key of the server started for `model`: the file its command line names.
function serverKey(model) {
  for (const { args } of processesWith(model)) {
    const at = args.indexOf('--api-key-file');
    if (at >= 0) return readFileSync(args[at + 1], 'utf8').trim();
  }
  throw new Error('no server runs for the model');
}

// (a): the answer read straight from the server.
async function readDirectly(port, key) {
  const start = performance.now();
  const response = await fetch(`http://127.0.0.1:${port}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${key}` },
    body: JSON.stringify({
      messages: [{ role: 'user', content: prompt }],
      max_tokens: tokens,
      stream: true,
      stream_options: { include_usage: true },
    }),
  });
  assert.equal(response.status, 200);
  const decoder = new TextDecoder();
  let pending = '';
  let text = '';
  let count = 0;
  let first = 0;
  let last = 0;
  for await (const piece of response.body) {
    pending += decoder.decode(piece, { stream: true });
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl).trim();
      pending = pending.slice(nl + 1);
      if (!line.startsWith('data:')) continue;
      let chunk;
      try { chunk = JSON.parse(line.slice(5)); } catch { continue; }
      const content = chunk?.choices?.[0]?.delta?.content;
      if (typeof content !== 'string' || content === '') continue;
      const at = performance.now() - start;
      if (count++ === 0) first = at;
      last = at;
      text += content;
    }
  }
  return { count, first, last, text };
}

// (c): the answer as the page receives it.
function readInPage(session) {
  return session.run(`
    const bridge = window.__KELNO_BRIDGE__;
    let count = 0, first = 0, last = 0, text = '', done = null, start = 0;
    let finished;
    const over = new Promise((r) => { finished = r; });
    const onChunk = bridge.transformCallback((e) => {
      const at = performance.now() - start;
      if (count++ === 0) first = at;
      last = at;
      text += e.payload.delta;
    });
    const onDone = bridge.transformCallback((e) => { done = e.payload; finished(); });
    const chunkId = await bridge.invoke('plugin:event|listen',
      { event: 'chat:chunk', target: { kind: 'Any' }, handler: onChunk });
    const doneId = await bridge.invoke('plugin:event|listen',
      { event: 'chat:done', target: { kind: 'Any' }, handler: onDone });
    start = performance.now();
    await bridge.invoke('chat', { messages: [{ role: 'user', content: args[0] }], maxTokens: args[1] });
    await over;
    await bridge.invoke('plugin:event|unlisten', { event: 'chat:chunk', eventId: chunkId });
    await bridge.invoke('plugin:event|unlisten', { event: 'chat:done', eventId: doneId });
    bridge.unregisterCallback(onChunk);
    bridge.unregisterCallback(onDone);
    return { count, first, last, text, outcome: done.outcome };`, prompt, tokens);
}

const { dir, model, wrapper } = modelFixture(binary, {
  server: realServer,
  model: realModel,
  context: Math.max(16384, tokens * 2),
  env: rate > 0 ? { FAKE_LLAMA_TOKENS_PER_SECOND: rate } : {},
});
const driver = await Driver.start();
let session;
let failed = false;
try {
  session = await driver.openProgram(wrapper);
  const invoke = async (command, args) => {
    const outcome = await session.invoke(command, args);
    assert.ok(outcome.ok, `${command}: ${outcome.error}`);
    return outcome.value;
  };
  await invoke('auth_guest');
  const started = await invoke('start_model');
  assert.equal(started.running, true, started.error);
  const key = serverKey(model);

  const a = { tps: [], first: [] };
  const c = { tps: [], first: [], eps: [] };
  for (let i = -1; i < runs; i++) {
    const direct = await readDirectly(started.port, key);
    const page = await readInPage(session);
    if (page.outcome !== 'done' || page.count !== direct.count || page.text !== direct.text) {
      console.error(`run ${i}: the page got ${page.count} deltas (${page.outcome}), ${direct.count} read directly` +
        (page.text === direct.text ? '' : '; the texts differ'));
      failed = true;
    }
    if (i < 0) continue;  // the warm-up
    a.tps.push(direct.count * 1000 / direct.last);
    a.first.push(direct.first);
    c.tps.push(page.count * 1000 / page.last);
    c.first.push(page.first);
    c.eps.push(page.last > page.first ? (page.count - 1) * 1000 / (page.last - page.first) : 0);
  }
  const ta = median(a.tps);
  const tc = median(c.tps);
  const fmt = (v, w, d = 0) => v.toFixed(d).padStart(w);
  console.log(`chat stream into the page: ${tokens} tokens, ${realServer ? 'real' : 'fake'} llama-server, ` +
    `${rate > 0 ? `${rate} tokens/s` : 'full speed'}, median of ${runs} runs`);
  console.log(`  ${''.padEnd(26)} ${'tokens/s'.padStart(12)} ${'first token, ms'.padStart(16)}`);
  console.log(`  ${'(a) direct SSE reader'.padEnd(26)} ${fmt(ta, 12)} ${fmt(median(a.first), 16, 2)}`);
  console.log(`  ${'(c) bridge into the page'.padEnd(26)} ${fmt(tc, 12)} ${fmt(median(c.first), 16, 2)}`);
  console.log(`  (c)/(a) = ${(tc / ta).toFixed(3)}   events into the page: ${median(c.eps).toFixed(0)}/s   ` +
    `events lost: ${failed ? 'yes' : 'none'}`);
} finally {
  await session?.end();
  driver.stop();
  rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
