// The chat view in the real window: a message typed into the composer is
// answered by the fake llama-server at about 1,000 tokens a second and the
// answer grows on screen a little at a time while the page keeps drawing frames;
// a long answer is stopped; a saved conversation is opened again from the
// history column; the view is photographed in two designs.
// Run by scripts/run-e2e.sh under Xvfb.

import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { modelFixture } from './model_fixture.mjs';
import { Driver } from './webdriver.mjs';

const binary = process.env.KELNO_BIN;
const artifacts = process.env.KELNO_E2E_ARTIFACTS;
assert.ok(binary && artifacts, 'KELNO_BIN and KELNO_E2E_ARTIFACTS must be set (scripts/run-e2e.sh does)');

const ENTER = '\uE007';

let driver;
let fixture;
let session;

before(async () => {
  driver = await Driver.start();
  fixture = modelFixture(binary, { env: { FAKE_LLAMA_TOKENS_PER_SECOND: 1000 } });
  session = await driver.openProgram(fixture.wrapper);
  await session.setWindowSize(1440, 900);
  await until(`window.__KELNO_BRIDGE__`, 'the bridge');
  await ok('auth_register', { login: `chat.view_${process.pid}`, password: 'chat view e2e secret', displayName: 'Chat View' });
  // No first-run dialogue: it would open another tab over the chat.
  await session.markFirstRunDone();
  await session.driver.request('POST', `${session.path}/refresh`, {});
  await until(`document.querySelector('.chat-view:not([hidden])')`, 'the chat view');
  assert.equal((await ok('start_model')).running, true);
  // The workspace learns of the running model from its next status poll.
  await until(`!document.querySelector('.chat-composer textarea').disabled`, 'the composer', 15000);
});

after(async () => {
  await session?.end();
  driver?.stop();
  if (fixture) rmSync(fixture.dir, { recursive: true, force: true });
});

const ok = (command, args) => session.ok(command, args);
const until = (condition, what, timeoutMs) =>
  session.until(condition, what, timeoutMs, `document.querySelector('.chat-notice')?.textContent ?? 'no notice'`);

// Types through the webview's own key handling into the composer.
async function type(text) {
  await session.run(`document.querySelector('.chat-composer textarea').focus();`);
  await session.press(text);
}

const click = (selector, text) => session.run(`
  const target = [...document.querySelectorAll(args[0])].find((el) => args[1] === null || el.textContent === args[1]);
  if (!target) throw new Error('nothing to click: ' + args[0] + ' ' + args[1]);
  target.click();`, selector, text ?? null);

const messages = () => session.run(`
  return [...document.querySelectorAll('.chat-view .chat-msg')].map((m) => ({
    role: m.classList.contains('chat-msg--assistant') ? 'assistant' : 'user',
    text: m.querySelector('.chat-msg-text').textContent,
  }));`);

const notice = () => session.run(`return document.querySelector('.chat-notice')?.textContent ?? null;`);

// Starts watching the next answer: how the last message's text grows, frame
// by frame, and the gaps between frames, until its "chat:done".
const watchAnswer = () => session.run(`
  const bridge = window.__KELNO_BRIDGE__;
  const watch = { lengths: [], gaps: [], chunks: 0, done: null };
  window.__chatWatch = watch;
  const onChunk = bridge.transformCallback(() => { watch.chunks += 1; });
  const onDone = bridge.transformCallback((e) => { watch.done = e.payload; });
  watch.ids = [
    ['chat:chunk', await bridge.invoke('plugin:event|listen', { event: 'chat:chunk', target: { kind: 'Any' }, handler: onChunk })],
    ['chat:done', await bridge.invoke('plugin:event|listen', { event: 'chat:done', target: { kind: 'Any' }, handler: onDone })],
  ];
  let last = performance.now();
  const frame = (now) => {
    if (watch.chunks > 0 && !watch.done) {
      watch.gaps.push(now - last);
      const answers = document.querySelectorAll('.chat-view .chat-msg--assistant .chat-msg-text');
      const length = answers[answers.length - 1]?.textContent.length ?? 0;
      if (length !== watch.lengths[watch.lengths.length - 1]) watch.lengths.push(length);
    }
    last = now;
    if (!watch.done) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);`);

// Waits for the watched answer's end; answers what was seen.
async function answerSeen(timeoutMs = 20000) {
  await until(`window.__chatWatch.done`, 'chat:done', timeoutMs);
  return session.run(`
    const watch = window.__chatWatch;
    for (const [event, eventId] of watch.ids) await window.__KELNO_BRIDGE__.invoke('plugin:event|unlisten', { event, eventId });
    return { lengths: watch.lengths, gaps: watch.gaps, chunks: watch.chunks, done: watch.done };`);
}

async function photograph(name) {
  for (const design of ['dark', 'cyberpunk']) {
    const settings = await ok('settings_get');
    await ok('settings_save', { settings: { ...settings, design } });
    await ok('plugin:event|emit', { event: 'settings:design', payload: design });
    await until(`document.documentElement.dataset.design === ${JSON.stringify(design)}`, `design ${design}`);
    await session.settle();
    writeFileSync(join(artifacts, `chat-view-${name}-${design}.png`), await session.screenshot());
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

describe('chat view', () => {
  test('a typed message is answered a little at a time at ~1,000 tokens/s while the page keeps drawing', async () => {
    await watchAnswer();
    await type('Hello there');
    await type(ENTER);
    const seen = await answerSeen();

    // The figures depend on the machine and its load, so they are printed;
    // the test fails only on a page that stopped drawing.
    const seconds = seen.gaps.reduce((a, b) => a + b, 0) / 1000;
    const worst = Math.max(...seen.gaps);
    console.log(`streaming ${seen.chunks} chunks in ${seconds.toFixed(1)} s (${(seen.chunks / seconds).toFixed(0)} per second): ` +
      `${seen.gaps.length} frames, median ${median(seen.gaps).toFixed(1)} ms, worst ${worst.toFixed(1)} ms ` +
      `(load average ${loadavg()[0].toFixed(1)} on ${cpus().length} processors)`);
    assert.ok(seen.chunks / seconds > 500, 'the fake server streamed too slowly for the measure');
    assert.ok(worst < 2000, `the page stood still for ${worst.toFixed(0)} ms`);

    assert.equal(seen.done.outcome, 'done');
    assert.equal(seen.done.completion_tokens, 4096);
    const shown = await messages();
    assert.deepEqual(shown.map((m) => m.role), ['user', 'assistant']);
    assert.equal(shown[0].text, 'Hello there');
    // The answer grew over many frames, never shrinking, to its whole text.
    assert.ok(seen.lengths.length > 5, `the answer grew in ${seen.lengths.length} steps`);
    assert.ok(seen.lengths.every((l, i) => i === 0 || l > seen.lengths[i - 1]));
    assert.ok(shown[1].text.length >= seen.lengths[seen.lengths.length - 1]);
    assert.match(await notice(), /^\d+ в промпте · \d+\.\d tok\/s · ответ обрезан лимитом ответа$/);

    // Saved once it ended: the history column lists it.
    await until(`document.querySelectorAll('.chat-history-row').length === 1`, 'the saved conversation');
    await photograph('answer');
  });

  test('"остановить ответ" ends a long answer with "остановлено" and keeps its text', async () => {
    await watchAnswer();
    await type('Tell me a long story');
    await type(ENTER);
    await until(`window.__chatWatch.chunks > 200`, 'the answer to start');
    await click('.chat-stop');
    const seen = await answerSeen();
    assert.equal(seen.done.outcome, 'stop');
    assert.match(await notice(), /остановлено$/);
    const shown = await messages();
    assert.equal(shown.length, 4);
    assert.ok(shown[3].text.length > 0 && shown[3].text.length < shown[1].text.length, 'the stopped answer is cut short');
    assert.equal(await session.run(`return document.querySelector('.chat-stop');`), null);
  });

  test('a saved conversation opens again from the history', async () => {
    await until(`document.querySelector('.chat-history-row.active .chat-history-count')?.textContent === '4'`,
      'the stopped turn to be saved');
    const before = await messages();
    await click('.chat-head-actions button', 'Новый чат');
    await until(`document.querySelector('.chat-welcome')`, 'an empty chat');
    await click('.chat-history-open');
    await until(`document.querySelectorAll('.chat-view .chat-msg').length === 4`, 'the opened conversation');
    assert.deepEqual(await messages(), before);
    assert.equal(await session.run(`return document.querySelectorAll('.chat-history-row.active').length;`), 1);
    await photograph('history');
  });
});
