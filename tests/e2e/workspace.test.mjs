// The workspace frame in the real window: after registration it shows in each
// design without its areas overlapping, nothing stays Russian in English, the
// keyboard focus is visible, and the command palette works by keyboard alone.
// Run by scripts/run-e2e.sh under Xvfb.

import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Driver } from './webdriver.mjs';

const binary = process.env.KELNO_BIN;
const artifacts = process.env.KELNO_E2E_ARTIFACTS;
assert.ok(binary && artifacts, 'KELNO_BIN and KELNO_E2E_ARTIFACTS must be set (scripts/run-e2e.sh does)');

const DESIGNS = ['dark', 'light', 'cyberpunk', 'systemshock', 'web20'];
// Texts shown in Russian in every language (the footer's key hints, the chat's title).
const FIXED_RUSSIAN = ['отправить', 'остановить', 'Чат с моделью'];
const KEY = { ctrl: '\uE009', enter: '\uE007', tab: '\uE004', down: '\uE015', up: '\uE013' };

let driver;
let session;
before(async () => { driver = await Driver.start(); });
after(async () => {
  await session?.end();
  driver?.stop();
});

const ok = (command, args) => session.ok(command, args);
const until = (condition, what, timeoutMs) => session.until(condition, what, timeoutMs);
const press = (...keys) => session.press(...keys);
const settle = () => session.settle();

async function saveSettings(change) {
  const settings = await ok('settings_get');
  return ok('settings_save', { settings: { ...settings, ...change } });
}

const headerTab = () => session.run(`return document.querySelector('.app-header-tab')?.textContent ?? null;`);

describe('workspace frame', () => {
  before(async () => {
    session = await driver.openProgram(binary);
    await session.setWindowSize(1280, 800);
    await until(`window.__KELNO_BRIDGE__`, 'the bridge');
    // A machine that has not had its first run, whatever ran before.
    await session.markFirstRunDone(false);
    await ok('auth_register', { login: `frame.user_${process.pid}`, password: 'frame e2e secret', displayName: 'Frame Check' });
    // The page shows the signed-in workspace after a reload.
    await session.driver.request('POST', `${session.path}/refresh`, {});
    await until(`document.querySelector('.app-header')`, 'the workspace frame');
  });

  test('a new machine gets the first-run dialogue over the resources tab, once', async () => {
    await until(`document.querySelector('[role=dialog]')`, 'the first-run dialogue');
    assert.equal(await headerTab(), 'ресурсы');
    await settle();
    writeFileSync(join(artifacts, 'workspace-first-run.png'), await session.screenshot());
    await session.run(`[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent === 'Пропустить').click();`);
    await session.driver.request('POST', `${session.path}/refresh`, {});
    await until(`document.querySelector('.app-header')`, 'the workspace frame');
    await settle();
    assert.equal(await session.run(`return document.querySelector('[role=dialog]');`), null);
    assert.equal(await headerTab(), 'чат');
  });

  test('every design shows the frame with its areas side by side, none overlapping', async () => {
    for (const design of DESIGNS) {
      // As the settings of another window change it.
      await saveSettings({ design });
      await ok('plugin:event|emit', { event: 'settings:design', payload: design });
      await until(`document.documentElement.dataset.design === ${JSON.stringify(design)}`, `design ${design}`);
      await settle();
      writeFileSync(join(artifacts, `workspace-${design}.png`), await session.screenshot());
      const overlaps = await session.run(`
        const areas = ['.app-sidebar', '.app-header', '.app-body', '.model-dock', '.app-footer']
          .map((s) => [s, document.querySelector(s)?.getBoundingClientRect()]);
        const missing = areas.filter(([, r]) => !r || r.width === 0 || r.height === 0).map(([s]) => s + ' missing');
        const found = [];
        for (let i = 0; i < areas.length; i++) {
          for (let j = i + 1; j < areas.length; j++) {
            const [a, ra] = areas[i], [b, rb] = areas[j];
            if (!ra || !rb) continue;
            const x = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
            const y = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
            if (x > 0.5 && y > 0.5) found.push(a + ' / ' + b);
          }
        }
        const page = document.scrollingElement;
        if (page.scrollHeight > innerHeight + 1 || page.scrollWidth > innerWidth + 1) found.push('the page scrolls');
        return [...missing, ...found];`);
      assert.deepEqual(overlaps, [], `design ${design}`);
    }
  });

  test('in English nothing visible stays Russian', async () => {
    await saveSettings({ language: 'en', design: 'dark' });
    await session.driver.request('POST', `${session.path}/refresh`, {});
    try {
      await until(`document.documentElement.lang === 'en' && document.querySelector('.app-header')`, 'English');
      // Every tab of the sidebar in turn, so that each view's texts are read.
      const russian = await session.run(`
        const found = new Set();
        const items = [...document.querySelectorAll('.app-sidebar .sidebar-item')];
        for (const item of items) {
          item.click();
          await new Promise((r) => setTimeout(r, 250));
          const text = document.body.innerText;
          for (const line of text.split('\\n')) {
            let rest = line;
            for (const fixed of args[0]) rest = rest.replaceAll(fixed, '');
            if (/[а-яё]/i.test(rest)) found.add(line.trim());
          }
        }
        return [...found];`, FIXED_RUSSIAN);
      await settle();
      writeFileSync(join(artifacts, 'workspace-english.png'), await session.screenshot());
      assert.deepEqual(russian, []);
    } finally {
      await saveSettings({ language: 'ru' });
      await session.driver.request('POST', `${session.path}/refresh`, {});
      await until(`document.documentElement.lang === 'ru' && document.querySelector('.app-header')`, 'Russian');
    }
  });

  test('the command palette works by keyboard alone, and the focus is visible', async () => {
    await press([KEY.ctrl, 'k']);
    await until(`document.activeElement?.getAttribute('role') === 'combobox'`, 'the palette');
    await press('замер');
    await settle();
    writeFileSync(join(artifacts, 'workspace-palette.png'), await session.screenshot());
    await press(KEY.enter);
    await until(`!document.querySelector('[role=combobox]')`, 'the palette to close');
    assert.equal(await headerTab(), 'Замеры');

    // Up from the first entry wraps to the last one; Enter opens it.
    await press([KEY.ctrl, 'k']);
    await until(`document.activeElement?.getAttribute('role') === 'combobox'`, 'the palette');
    await press(KEY.up, KEY.enter);
    assert.equal(await headerTab(), 'навыки');

    // Tab moves the focus onto the frame's buttons, with a visible ring.
    await session.run(`document.activeElement?.blur();`);
    await press(KEY.tab, KEY.tab);
    const focus = await session.run(`
      const el = document.activeElement;
      const style = getComputedStyle(el);
      return { tag: el.tagName, outline: style.outlineStyle, width: parseFloat(style.outlineWidth), shadow: style.boxShadow };`);
    assert.equal(focus.tag, 'BUTTON');
    assert.ok(
      (focus.outline !== 'none' && focus.width > 0) || focus.shadow !== 'none',
      `focus ring: ${JSON.stringify(focus)}`,
    );
    await settle();
    writeFileSync(join(artifacts, 'workspace-focus.png'), await session.screenshot());
  });
});
