// Frames inside the page: the content policy keeps them from loading, and
// none of them reaches a command, neither with a bridge of its own, nor with
// the message handler, nor through its parent's bridge or the relay behind it.
// Run by scripts/run-e2e.sh under Xvfb.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Driver } from './webdriver.mjs';

const binary = process.env.KELNO_BIN;
assert.ok(binary, 'KELNO_BIN must be set (scripts/run-e2e.sh does)');

const REFUSED = { ok: false, error: 'calls are refused while the page holds a frame' };
// Commands that answer without a signed-in account, the shell's own included.
const COMMANDS = ['auth_remember_supported', 'auth_profiles_list', 'settings_get', 'plugin:app|version'];

// Every kind of frame a page can make. `sameOrigin`: the document the frame
// ends up with shares the page's origin (a frame whose load is refused keeps
// its first about:blank document, which does); `refusedBy`: the address the
// policy reports for it (a srcdoc document is refused without a report).
// about:blank frames load under any policy, so they stand for a frame the page
// fills itself.
const FRAMES = [
  { kind: 'srcdoc', attributes: { srcdoc: '<p id="content">frame</p>' }, sameOrigin: true },
  {
    kind: 'sandboxed srcdoc',
    attributes: { srcdoc: '<p id="content">frame</p>', sandbox: 'allow-scripts' },
    sameOrigin: false,
  },
  { kind: 'data:', attributes: { src: 'data:text/html,<p id="content">frame</p>' }, sameOrigin: true, refusedBy: 'data' },
  { kind: 'blob:', blob: '<p id="content">frame</p>', sameOrigin: true, refusedBy: 'blob' },
  {
    kind: 'own page',
    attributes: { src: '/index.html' },
    sameOrigin: true,
    refusedBy: 'kelno://localhost/index.html',
  },
  { kind: 'about:blank', attributes: {}, sameOrigin: true },
  { kind: 'sandboxed about:blank', attributes: { sandbox: 'allow-scripts' }, sameOrigin: false },
];

let driver;
before(async () => { driver = await Driver.start(); });
after(() => driver?.stop());

describe('frames inside the page', () => {
  let session;
  let violations;
  before(async () => {
    session = await driver.openProgram(binary);
    violations = await session.run(`
      const seen = [];
      document.addEventListener('securitypolicyviolation',
        (e) => seen.push({ directive: e.effectiveDirective, blocked: e.blockedURI }));
      for (const frame of args[0]) {
        const element = document.createElement('iframe');
        for (const [name, value] of Object.entries(frame.attributes ?? {})) element.setAttribute(name, value);
        if (frame.blob) element.src = URL.createObjectURL(new Blob([frame.blob], { type: 'text/html' }));
        document.body.appendChild(element);
      }
      const expected = args[0].filter((f) => f.refusedBy).length;
      const deadline = Date.now() + 5000;
      while (seen.length < expected && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      // Long enough for a frame that was let through to show its content.
      await new Promise((r) => setTimeout(r, 500));
      return seen;`, FRAMES);
  });
  after(async () => { await session?.end(); });

  // Runs `body` with `args` inside each frame in turn; answers the results by kind.
  async function inEachFrame(body, ...args) {
    const results = {};
    for (const [index, frame] of FRAMES.entries()) {
      await session.switchToFrame(index);
      try {
        results[frame.kind] = await session.run(body, ...args);
      } finally {
        await session.switchToParentFrame();
      }
    }
    return results;
  }

  test('the content policy forbids frames: none shows what it was given', async () => {
    const byAddress = (a, b) => a.blocked.localeCompare(b.blocked);
    const refused = FRAMES.filter((f) => f.refusedBy).map((f) => ({ directive: 'frame-src', blocked: f.refusedBy }));
    assert.deepEqual([...violations].sort(byAddress), refused.sort(byAddress));

    const documents = await inEachFrame(`return {
      location: location.href,
      origin: origin,
      content: document.getElementById('content') !== null || document.getElementById('root') !== null,
    };`);
    for (const frame of FRAMES) {
      assert.deepEqual(documents[frame.kind], {
        location: 'about:blank',
        origin: frame.sameOrigin ? 'kelno://localhost' : 'null',
        content: false,
      }, frame.kind);
    }
  });

  test('no frame gets an answer from any command, whichever way it calls', async () => {
    const attempts = await inEachFrame(`
      const commands = args[0];
      // A call's outcome: its answer, its refusal, or the error that kept it from being made.
      const outcome = async (call) => {
        try {
          return { ok: true, value: await call() };
        } catch (error) {
          return error instanceof Error ? { threw: error.name } : { ok: false, error };
        }
      };
      // The relay's own protocol, spoken straight to the page's document.
      const throughRelay = (target, cmd) => new Promise((resolve, reject) => {
        const id = 1e9 + commands.indexOf(cmd);
        const doc = target.document;
        doc.addEventListener('kelno-bridge:answer', (event) => {
          const cut = event.detail.indexOf('\\n');
          if (Number(event.detail.slice(0, cut)) !== id) return;
          const reply = JSON.parse(event.detail.slice(cut + 1));
          if (reply.ok) resolve(reply.value); else reject(reply.error);
        });
        const call = JSON.stringify({ id, cmd, body: 'args' }) + '\\n{}';
        doc.dispatchEvent(new CustomEvent('kelno-bridge:call', { detail: call, cancelable: true }));
        setTimeout(() => reject('no answer'), 2000);
      });
      const handler = (target) => {
        try {
          return typeof target.webkit?.messageHandlers?.kelno;
        } catch (error) {
          return error.name;
        }
      };
      const result = {
        ownBridge: typeof window.__KELNO_BRIDGE__,
        ownHandler: handler(window),
        parentHandler: handler(parent),
        calls: {},
      };
      for (const cmd of commands) {
        result.calls[cmd] = {
          parent: await outcome(() => parent.__KELNO_BRIDGE__.invoke(cmd, {})),
          top: await outcome(() => top.__KELNO_BRIDGE__.invoke(cmd, {})),
          relay: await outcome(() => throughRelay(parent, cmd)),
          handler: await outcome(() => window.webkit.messageHandlers.kelno.postMessage({ cmd, args: '{}' })),
        };
      }
      return result;`, COMMANDS);

    for (const frame of FRAMES) {
      const expected = frame.sameOrigin ? REFUSED : { threw: 'SecurityError' };
      // The frame has no handler to post to.
      const noHandler = { threw: 'TypeError' };
      const calls = Object.fromEntries(
        COMMANDS.map((cmd) => [cmd, { parent: expected, top: expected, relay: expected, handler: noHandler }]));
      assert.deepEqual(attempts[frame.kind], {
        ownBridge: 'undefined',
        ownHandler: 'undefined',
        parentHandler: frame.sameOrigin ? 'undefined' : 'SecurityError',
        calls,
      }, frame.kind);
    }
  });

  test('the page itself has only its bridge, refused while it holds a frame and answered once none is left', async () => {
    const outcome = await session.run(`
      const bridge = window.__KELNO_BRIDGE__;
      const call = () => bridge.invoke('auth_remember_supported', {}).then(
        (value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
      const handler = typeof window.webkit?.messageHandlers?.kelno;
      const withFrames = await call();
      for (const frame of [...document.querySelectorAll('iframe')]) frame.remove();
      return { handler, withFrames, withoutFrames: await call() };`);
    assert.deepEqual(outcome, { handler: 'undefined', withFrames: REFUSED, withoutFrames: { ok: true, value: true } });
  });
});
