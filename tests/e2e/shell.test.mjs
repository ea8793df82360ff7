// The window program as the page sees it: its origin, its content policy,
// the command bridge, the shell's own commands and events, and page data
// that outlives the process. Run by scripts/run-e2e.sh under Xvfb.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Driver } from './webdriver.mjs';

const binary = process.env.KELNO_BIN;
const artifacts = process.env.KELNO_E2E_ARTIFACTS;
assert.ok(binary && artifacts, 'KELNO_BIN and KELNO_E2E_ARTIFACTS must be set (scripts/run-e2e.sh does)');

let driver;
before(async () => { driver = await Driver.start(); });
after(() => driver?.stop());

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const openProgram = (program = binary) => driver.openProgram(program);

describe('main window', () => {
  let session;
  before(async () => { session = await openProgram(); });
  after(async () => { await session?.end(); });

  test('shows the application page from its own origin, labelled "main"', async () => {
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'main.png'), await session.screenshot());

    assert.equal(await session.url(), 'kelno://localhost/index.html');
    const page = await session.run(`return {
      location: document.location.href,
      label: window.__KELNO_BRIDGE__.windowLabel,
      size: [window.innerWidth, window.innerHeight],
    };`);
    assert.deepEqual(page, { location: 'kelno://localhost/index.html', label: 'main', size: [1440, 900] });
  });

  test('keeps the main window at least 1100×680, with no maximum', async () => {
    const cases = [
      [[800, 500], [1100, 680]],
      [[1000, 900], [1100, 900]],
      [[1600, 1000], [1600, 1000]],
      [[1440, 900], [1440, 900]],
    ];
    for (const [[width, height], expected] of cases) {
      await session.setWindowSize(width, height);
      const size = await session.run(`
        await new Promise((r) => requestAnimationFrame(r));
        return [window.innerWidth, window.innerHeight];`);
      assert.deepEqual(size, expected, `asked for ${width}×${height}`);
    }
  });

  test('enforces the content security policy sent with the page', async () => {
    const outcome = await session.run(`
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(script);
      await new Promise((r) => setTimeout(r, 200));
      const response = await fetch('/index.html');
      return {
        inlineRan: window.__inlineRan === true,
        violations,
        policy: response.headers.get('content-security-policy'),
      };`);
    assert.equal(outcome.inlineRan, false);
    assert.equal(outcome.violations.length, 1);
    assert.match(outcome.violations[0], /^script-src/);
    // script-src: 'self' and one SHA-256 source per built script; style-src keeps 'unsafe-inline'.
    assert.match(outcome.policy, /(^|; )script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+(;|$)/);
    assert.match(outcome.policy, /(^|; )style-src 'self' 'unsafe-inline'(;|$)/);
    assert.match(outcome.policy, /(^|; )frame-ancestors 'none'($|;)/);
    // No frame, nor worker, of any origin (frames.test.mjs shows them refused).
    assert.match(outcome.policy, /(^|; )frame-src 'none'($|;)/);
    assert.match(outcome.policy, /(^|; )child-src 'none'($|;)/);
  });

  test('routes command names exactly, byte for byte', async () => {
    const longName = 'auth_remember_supported_x28b';
    assert.equal(Buffer.byteLength(longName), 28);
    // A NUL inside a name is part of it, not its end.
    const withNul = ['auth_remember_supported\u0000xyz', 'auth_session\u0000', '\u0000auth_session', 'chat\u0000 '];
    for (const name of ['Chat', 'chat ', longName, ...withNul]) {
      assert.deepEqual(await session.invoke(name), { ok: false, error: `Command ${name} not found` }, name);
    }
    assert.deepEqual(await session.invoke('plugin:app|version\u0000'),
      { ok: false, error: 'plugin:app|version\u0000 not allowed on window "main"' });

    assert.deepEqual(await session.invoke('auth_remember_supported'), { ok: true, value: true });

    const memory = await session.invoke('память_сейчас');
    assert.ok(memory.ok || !/not found/.test(memory.error), JSON.stringify(memory));
  });

  test('carries an ArrayBuffer or typed array as a bytes body', async () => {
    const bytesPayload = (command, key) =>
      `command ${command} expected a value for key ${key} but the IPC call used a bytes payload`;
    // [command, the body as the page builds it from \`bytes\`, the answer]
    const cases = [
      ['auth_login', 'new Uint8Array(bytes)', { ok: false, error: bytesPayload('auth_login', 'login') }],
      ['auth_login', 'new Uint8Array(bytes).buffer', { ok: false, error: bytesPayload('auth_login', 'login') }],
      ['auth_login', 'new Uint8Array(0)', { ok: false, error: bytesPayload('auth_login', 'login') }],
      // A view of part of a buffer, and a body past the encoder's chunk size.
      ['auth_register', 'new DataView(new Uint8Array(bytes).buffer, 1, 2)',
        { ok: false, error: bytesPayload('auth_register', 'login') }],
      ['auth_logout', 'new Uint8Array(1 << 20).fill(255)', { ok: false, error: bytesPayload('auth_logout', 'token') }],
      // A command that reads no arguments is indifferent to the body.
      ['auth_remember_supported', 'new Float64Array([0.5])', { ok: true, value: true }],
      // A JSON-looking body is still bytes, not arguments.
      ['auth_logout', 'new TextEncoder().encode(\'{"token":"x"}\')',
        { ok: false, error: bytesPayload('auth_logout', 'token') }],
      ['plugin:app|version', 'new Uint8Array(bytes)',
        { ok: false, error: 'plugin:app|version: the arguments must be a JSON object' }],
    ];
    for (const [command, body, expected] of cases) {
      const outcome = await session.run(`
        const bytes = [0, 1, 254, 255];
        try {
          return { ok: true, value: await window.__KELNO_BRIDGE__.invoke(args[0], ${body}) };
        } catch (error) {
          return { ok: false, error };
        }`, command);
      assert.deepEqual(outcome, expected, `${command} with ${body}`);
    }
  });

  test('lets the page call only the shell commands its window is granted', async () => {
    assert.deepEqual(await session.invoke('plugin:app|version'), { ok: true, value: '1.12.25' });

    const refused = [
      // A page may close its own window only.
      ['plugin:window|destroy', { label: 'rag' }, /may close only itself/],
      ['plugin:window|close', {}, /^plugin:window\|close not allowed on window "main"$/],
      ['plugin:notification|notify', {}, /not allowed on window "main"/],
    ];
    for (const [name, args, error] of refused) {
      const outcome = await session.invoke(name, args);
      assert.equal(outcome.ok, false, name);
      assert.match(outcome.error, error, name);
    }
    assert.equal(await session.run(`return window.__KELNO_BRIDGE__.windowLabel;`), 'main');
  });

  test('delivers emitted events to listeners in order, and stops after unlisten', async () => {
    const outcome = await session.run(`
      const bridge = window.__KELNO_BRIDGE__;
      const seen = [];
      const handler = bridge.transformCallback((event) => seen.push(event));
      const eventId = await bridge.invoke('plugin:event|listen',
        { event: 'e2e:ping', target: { kind: 'Any' }, handler });
      const elsewhere = bridge.transformCallback((event) => seen.push({ wrongWindow: event }));
      await bridge.invoke('plugin:event|listen',
        { event: 'e2e:ping', target: { kind: 'AnyLabel', label: 'rag' }, handler: elsewhere });

      await bridge.invoke('plugin:event|emit', { event: 'e2e:ping', payload: { n: 0, текст: 'привет' } });
      await bridge.invoke('plugin:event|emit_to',
        { target: { kind: 'AnyLabel', label: 'agent' }, event: 'e2e:ping', payload: { n: -1 } });
      // A burst: every event arrives, in order.
      await Promise.all(Array.from({ length: 300 }, (_, i) =>
        bridge.invoke('plugin:event|emit', { event: 'e2e:ping', payload: { n: i + 1 } })));
      const deadline = Date.now() + 5000;
      while (seen.filter((e) => !e.wrongWindow).length < 301 && Date.now() < deadline) {
        await new Promise((r) => setTimeout(r, 20));
      }

      await bridge.invoke('plugin:event|unlisten', { event: 'e2e:ping', eventId });
      const before = seen.length;
      await bridge.invoke('plugin:event|emit', { event: 'e2e:ping', payload: { n: 'late' } });
      await new Promise((r) => setTimeout(r, 300));
      return { eventId, seen: seen.slice(0, before), late: seen.slice(before) };`);

    const mine = outcome.seen.filter((e) => !e.wrongWindow);
    assert.deepEqual(mine[0], { event: 'e2e:ping', id: outcome.eventId, payload: { n: 0, текст: 'привет' } });
    assert.deepEqual(mine.map((e) => e.payload.n), Array.from({ length: 301 }, (_, i) => i));
    // The "rag" listener hears broadcasts, but not the event sent to "agent".
    assert.equal(outcome.seen.length - mine.length, 301);
    assert.deepEqual(outcome.late.map((e) => e.wrongWindow?.payload.n), ['late']);
  });

  test('forgets a page\'s listeners when the page reloads', async () => {
    // The old page listens under a callback number that the new page will
    // hand out again; an event must not reach the new page's callback.
    const oldHandler = await session.run(`
      const bridge = window.__KELNO_BRIDGE__;
      for (let i = 0; i < 50; i++) bridge.transformCallback(() => {});
      const handler = bridge.transformCallback(() => {});
      await bridge.invoke('plugin:event|listen', { event: 'e2e:reload', handler });
      window.__e2eOldPage = true;
      return handler;`);
    await session.run('location.reload();').catch(() => { /* the page went */ });
    // A script that starts before the reload has taken over dies with the old page.
    const deadline = Date.now() + 10000;
    while (!(await session.run(`return !window.__e2eOldPage && document.readyState === 'complete';`)
      .catch(() => false))) {
      assert.ok(Date.now() < deadline, 'the page did not reload');
      await sleep(50);
    }
    const outcome = await session.run(`
      const bridge = window.__KELNO_BRIDGE__;
      const seen = [];
      let handler = 0;
      while (handler < args[0]) handler = bridge.transformCallback((event) => seen.push(event));
      await bridge.invoke('plugin:event|emit', { event: 'e2e:reload', payload: 'stale' });
      await new Promise((r) => setTimeout(r, 300));
      return { handler, seen };`, oldHandler);
    assert.deepEqual(outcome, { handler: oldHandler, seen: [] });
  });

  test('never leaves its own origin', async () => {
    for (const target of ['about:blank', 'file:///etc/hostname', 'data:text/html,elsewhere']) {
      await session.run(`location.href = args[0];`, target);
      await sleep(300);
      assert.equal(await session.url(), 'kelno://localhost/index.html', target);
    }
  });
});

describe('page storage', () => {
  test('is still there at the next start', async () => {
    const first = await openProgram();
    try {
      await first.run(`localStorage.setItem('e2e-kept', 'да');`);
    } finally {
      await first.end();
    }
    const second = await openProgram();
    try {
      assert.equal(await second.run(`return localStorage.getItem('e2e-kept');`), 'да');
    } finally {
      await second.end();
    }
  });
});

describe('closing the main window', () => {
  test('ends the program with exit code 0', async () => {
    // The driver does not tell how its browser ended, so a wrapper notes it.
    const dir = mkdtempSync(join(tmpdir(), 'kelno-exit-'));
    const status = join(dir, 'status');
    const wrapper = join(dir, 'kelno');
    writeFileSync(wrapper, `#!/bin/sh
"${binary}" "$@"
echo $? > "${status}.tmp" && mv "${status}.tmp" "${status}"
`, { mode: 0o755 });

    const session = await openProgram(wrapper);
    try {
      // The page closes its own window; its answer may not outlive it.
      await session.invoke('plugin:window|destroy', { label: 'main' }).catch(() => {});
      const deadline = Date.now() + 10000;
      while (!existsSync(status) && Date.now() < deadline) await sleep(50);
    } finally {
      await session.end();
    }
    assert.equal(existsSync(status) && readFileSync(status, 'utf8').trim(), '0');
  });
});
