// Data of an older single-user installation in the real window program: a
// guest goes straight to the workspace, a new account is asked what to carry
// over and, once it has carried it over, is not asked again.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Driver } from './webdriver.mjs';

const binary = process.env.KELNO_BIN;
const artifacts = process.env.KELNO_E2E_ARTIFACTS;
const appData = process.env.APPDATA;
assert.ok(binary && artifacts && appData, 'KELNO_BIN, KELNO_E2E_ARTIFACTS and APPDATA must be set (scripts/run-e2e.sh does)');

// What the older version left beside the accounts: its theme choice. It must
// be there before the program starts.
const dataRoot = join(appData, 'Kelno');
const legacyTheme = join(dataRoot, 'theme.json');
const THEME = '{\n  "theme": "cyberpunk"\n}\n';

const login = `mig.user_${process.pid}`;
const password = 'migration e2e secret';

let driver;
let session;
before(async () => {
  mkdirSync(dataRoot, { recursive: true });
  writeFileSync(legacyTheme, THEME);
  driver = await Driver.start();
  session = await driver.openProgram(binary);
  await session.markFirstRunDone();
});
after(async () => {
  await session?.end();
  driver?.stop();
  // Later files of the run start from an installation without older data.
  rmSync(legacyTheme, { force: true });
});

async function ok(command, args) {
  const outcome = await session.invoke(command, args);
  assert.ok(outcome.ok, `${command}: ${outcome.error}`);
  return outcome.value;
}

// The states the page goes through (each once, in order) until `wanted` is
// shown, or 25 s pass (a loaded machine can take seconds to sign in).
async function statesUntil(wanted) {
  const seen = await session.run(`
    const state = () => {
      if (document.querySelector('.build-splash')) return 'animation';
      if (document.querySelector('.auth-card')) return 'start page';
      if (document.querySelector('.migration-card')) return 'migration';
      if ([...document.querySelectorAll('button')].some((b) => b.textContent === 'Выйти')) return 'workspace';
      return 'loading';
    };
    const seen = [];
    const deadline = Date.now() + 25000;
    for (;;) {
      const now = state();
      if (seen[seen.length - 1] !== now) seen.push(now);
      if (now === args[0] || Date.now() > deadline) return seen;
      await new Promise((r) => setTimeout(r, 15));
    }`, wanted);
  return seen.filter((s) => s !== 'loading');
}

// Clicks go through the driver, so that the webview handles them as a person's.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
async function click(xpath) {
  const found = await session.driver.request('POST', `${session.path}/element`, { using: 'xpath', value: xpath });
  await session.driver.request('POST', `${session.path}/element/${found[ELEMENT]}/click`, {});
}
const button = (text) => `//button[normalize-space()='${text}']`;

describe('legacy data', () => {
  test('a guest enters the workspace without the dialogue', async () => {
    // Nobody may be left signed in by an earlier file of the run.
    const restored = await session.invoke('auth_session');
    if (restored.ok) {
      await ok('auth_logout', { token: restored.value.token });
      await session.driver.request('POST', `${session.path}/refresh`, {});
    }
    assert.equal((await statesUntil('start page')).at(-1), 'start page');

    await click(button('Войти как гость'));
    let states = await statesUntil('workspace');
    // A click that reached the page before its handlers did is lost without
    // a trace: the start page shows no error then, and one more click is due.
    const refused = await session.run(`return document.querySelector('.auth-card .error') !== null`);
    if (states.at(-1) === 'start page' && !refused) {
      await click(button('Войти как гость'));
      states = await statesUntil('workspace');
    }
    assert.equal(states.at(-1), 'workspace', await session.run(`return document.body.innerText`));
    assert.ok(!states.includes('migration'), states.join(' → '));

    await click(button('Выйти'));
    assert.equal((await statesUntil('start page')).at(-1), 'start page');
  });

  test('an account that already has the file sees the category unchecked and disabled, and can only go on without', async () => {
    const { user } = await ok('auth_register', { login: `mig.taken_${process.pid}`, password, displayName: 'Занято E2E' });
    const own = join(dataRoot, 'users', user.id, 'theme.json');
    writeFileSync(own, '{"theme": "light"}');
    await session.driver.request('POST', `${session.path}/refresh`, {});
    assert.equal((await statesUntil('migration')).at(-1), 'migration');

    const dialogue = await session.run(`
      const card = document.querySelector('.migration-card');
      return {
        rows: [...card.querySelectorAll('.migration-category')].map((row) => ({
          title: row.querySelector('strong').textContent,
          conflict: row.classList.contains('conflict'),
          checked: row.querySelector('input').checked,
          disabled: row.querySelector('input').disabled,
        })),
        buttons: [...card.querySelectorAll('.migration-actions button')].map((b) => [b.textContent, b.disabled]),
      };`);
    writeFileSync(join(artifacts, 'migration-conflict.png'), await session.screenshot());
    assert.deepEqual(dialogue.rows, [{ title: 'Звук и тема', conflict: true, checked: false, disabled: true }]);
    assert.deepEqual(dialogue.buttons, [['Продолжить без переноса', false], ['Перенести выбранное', true]]);

    await click(button('Продолжить без переноса'));
    assert.equal((await statesUntil('workspace')).at(-1), 'workspace');
    assert.equal(readFileSync(own, 'utf8'), '{"theme": "light"}', 'the account\'s own file stays');
    assert.ok(!existsSync(join(dataRoot, 'legacy-migration-claimed')), 'a skip leaves the older data to others');
    await click(button('Выйти'));
    assert.equal((await statesUntil('start page')).at(-1), 'start page');
  });

  test('a new account is offered the older theme, with its size', async () => {
    await ok('auth_register', { login, password, displayName: 'Перенос E2E' });
    // The page learns of the sign-in when it loads again, as a second window would.
    await session.driver.request('POST', `${session.path}/refresh`, {});
    assert.equal((await statesUntil('migration')).at(-1), 'migration');

    const dialogue = await session.run(`
      const card = document.querySelector('main.auth-screen.migration-screen > .migration-card');
      const rows = [...card.querySelectorAll('.migration-category')].map((row) => ({
        title: row.querySelector('strong').textContent,
        size: row.querySelector('small')?.textContent ?? null,
        conflict: row.classList.contains('conflict'),
        checked: row.querySelector('input').checked,
        disabled: row.querySelector('input').disabled,
      }));
      const buttons = [...card.querySelectorAll('.migration-actions button')].map((b) => [b.textContent, b.disabled]);
      await document.fonts.ready;
      for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r));
      return { heading: card.querySelector('h2').textContent, rows, buttons };`);
    writeFileSync(join(artifacts, 'migration.png'), await session.screenshot());

    assert.equal(dialogue.heading, 'Перенос старых данных');
    assert.deepEqual(dialogue.rows, [{
      title: 'Звук и тема',
      size: `1 файлов · ${Buffer.byteLength(THEME)} Б`,
      conflict: false,
      checked: true,
      disabled: false,
    }]);
    assert.deepEqual(dialogue.buttons, [['Продолжить без переноса', false], ['Перенести выбранное', false]]);
  });

  test('the import copies the theme into the account and opens the workspace; the account is not asked again', async () => {
    await click(button('Перенести выбранное'));
    const states = await statesUntil('workspace');
    assert.equal(states.at(-1), 'workspace', states.join(' → '));

    const { user } = await ok('auth_session');
    assert.equal(readFileSync(join(dataRoot, 'users', user.id, 'theme.json'), 'utf8'), THEME);
    assert.equal(readFileSync(legacyTheme, 'utf8'), THEME, 'the older file stays where it was');
    assert.ok(existsSync(join(dataRoot, 'legacy-migration-claimed')));

    const preview = await ok('legacy_migration_preview', {});
    assert.equal(preview.alreadyDecided, true);
    assert.deepEqual(preview.categories, []);
    await session.driver.request('POST', `${session.path}/refresh`, {});
    assert.deepEqual(await statesUntil('workspace'), ['workspace']);
  });
});
