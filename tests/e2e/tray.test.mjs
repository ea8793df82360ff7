// The tray and the main window's close through the real program: the menu's
// items, close-to-tray and back, the retrieval window, and quitting without
// leaving a process behind. The tray menu and the window manager's close
// button are out of WebDriver's reach; the program offers test-only shell
// commands for them ("plugin:kelno-test|…") when it runs under automation.

import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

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

// The program behind a wrapper that notes its process id and, when it ends,
// its exit status (the driver tells neither).
function wrappedProgram() {
  const dir = mkdtempSync(join(tmpdir(), 'kelno-tray-'));
  const files = { pid: join(dir, 'pid'), status: join(dir, 'status'), wrapper: join(dir, 'kelno') };
  writeFileSync(files.wrapper, `#!/bin/sh
"${binary}" "$@" &
echo $! > "${files.pid}"
wait $!
echo $? > "${files.status}.tmp" && mv "${files.status}.tmp" "${files.status}"
`, { mode: 0o755 });
  return {
    ...files,
    pidOf: () => Number(readFileSync(files.pid, 'utf8').trim()),
    exitStatus: () => (existsSync(files.status) ? readFileSync(files.status, 'utf8').trim() : null),
  };
}

// Processes whose environment carries the program's mark for `pid`: the
// program itself and every web helper it started.
function markedProcesses(pid) {
  const mark = Buffer.from(`KELNO_WEBVIEW_OWNER=${pid}:`);
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let environ;
    try {
      environ = readFileSync(`/proc/${entry}/environ`);
    } catch {
      continue;  // gone meanwhile
    }
    if (environ.includes(mark)) {
      let name = '?';
      try { name = readFileSync(`/proc/${entry}/comm`, 'utf8').trim(); } catch { /* gone */ }
      found.push({ pid: Number(entry), name });
    }
  }
  return found;
}

async function ok(session, command, args) {
  const outcome = await session.invoke(command, args);
  assert.ok(outcome.ok, `${command}: ${outcome.error}`);
  return outcome.value;
}

const tray = (session) => ok(session, 'plugin:kelno-test|tray');
const clickTray = (session, label) => ok(session, 'plugin:kelno-test|tray', { activate: label });
const windowState = (session, label) => ok(session, 'plugin:kelno-test|window', { label });

describe('tray', () => {
  const program = wrappedProgram();
  let session;
  before(async () => { session = await driver.openProgram(program.wrapper); });
  after(async () => { await session?.end(); });

  test('offers the five items, in Russian before anyone signs in', async () => {
    assert.deepEqual(await tray(session), [
      { kind: 'item', label: 'Открыть Kelno', enabled: true },
      { kind: 'item', label: 'Запустить модель', enabled: true },
      { kind: 'check', label: 'Голос', checked: false, enabled: true },
      { kind: 'separator', enabled: true },
      { kind: 'item', label: 'Закрыть Kelno', enabled: true },
    ]);
  });

  test('with close_to_tray, closing the main window hides it and "Открыть Kelno" shows it', async () => {
    await ok(session, 'auth_register',
      { login: `tray.user_${process.pid}`, password: 'correct horse battery', displayName: 'Трей' });
    const settings = await ok(session, 'settings_get');
    await ok(session, 'settings_save', { settings: { ...settings, close_to_tray: true } });

    // The frame's close button, and the page's own window.close(), which
    // asks the same and must not end the program behind the account's back.
    const closes = {
      'close button': () => ok(session, 'plugin:kelno-test|close', { label: 'main' }),
      'window.close()': () => session.run('window.close();'),
    };
    for (const [how, close] of Object.entries(closes)) {
      await close();
      await until(`the main window to hide (${how})`,
        async () => !(await windowState(session, 'main')).visible);
      assert.equal((await windowState(session, 'main')).open, true, how);
      assert.equal(program.exitStatus(), null, `the program ended (${how})`);

      await clickTray(session, 'Открыть Kelno');
      await until(`the main window to show (${how})`,
        async () => (await windowState(session, 'main')).visible);
    }
  });

  test('keeps the voice mark on what runs when starting recognition fails', async () => {
    await clickTray(session, 'Голос');
    await sleep(300);
    const voice = (await tray(session))[2];
    assert.deepEqual(voice, { kind: 'check', label: 'Голос', checked: false, enabled: true });
  });

  test('opens one retrieval window and brings it forward on a second call', async () => {
    assert.equal(await ok(session, 'rag_open_window'), null);
    assert.deepEqual(await windowState(session, 'rag'),
      { open: true, visible: true, title: 'Kelno — RAG (дообучение корпусом)' });
    assert.equal(await ok(session, 'rag_open_window'), null);
    assert.equal((await windowState(session, 'rag')).open, true);
  });

  test('"Закрыть Kelno" exits with 0 and leaves no process of the program', async () => {
    const pid = program.pidOf();
    const helpers = markedProcesses(pid).filter((p) => p.pid !== pid);
    assert.ok(helpers.length > 0, 'no web helper carries the mark');

    // The program may be gone before the answer reaches the driver.
    await session.invoke('plugin:kelno-test|tray', { activate: 'Закрыть Kelno' }).catch(() => {});
    assert.equal(await until('the exit status', async () => program.exitStatus()), '0');
    const deadline = Date.now() + 10000;
    let left = markedProcesses(pid);
    while (left.length > 0 && Date.now() < deadline) {
      await sleep(50);
      left = markedProcesses(pid);
    }
    assert.deepEqual(left, [], 'processes of the program outlived it');
  });
});

describe('closing the main window while nobody is signed in', () => {
  test('ends the program with exit code 0', async () => {
    const program = wrappedProgram();
    const session = await driver.openProgram(program.wrapper);
    try {
      await session.invoke('plugin:kelno-test|close', { label: 'main' }).catch(() => {});
      assert.equal(await until('the exit status', async () => program.exitStatus()), '0');
    } finally {
      await session.end();
    }
  });
});
