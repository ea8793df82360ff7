// The page in the real window: the welcome animation and the start page on a
// fresh start, registration and sign-in through the form, a remembered user
// after a restart, the account's language, the five designs of the start
// page, and no request outside the application's origin.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Driver } from './webdriver.mjs';

const binary = process.env.KELNO_BIN;
const artifacts = process.env.KELNO_E2E_ARTIFACTS;
assert.ok(binary && artifacts, 'KELNO_BIN and KELNO_E2E_ARTIFACTS must be set (scripts/run-e2e.sh does)');

// One data folder serves the whole run: this file's account is its own.
const login = `fe.user_${process.pid}`;
const password = 'frontend e2e secret';
const displayName = 'Фронтенд Проверка';
const DESIGNS = ['dark', 'light', 'cyberpunk', 'systemshock', 'web20'];

let driver;
let session;
before(async () => { driver = await Driver.start(); });
after(async () => {
  await session?.end();
  driver?.stop();
});

// Elements through the driver, so that typing and clicking go through the
// webview's own input handling.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// Waits up to 5 s for the element to appear, as a person would.
async function find(selector) {
  const using = selector.startsWith('/') ? 'xpath' : 'css selector';
  const deadline = Date.now() + 5000;
  for (;;) {
    try {
      const found = await session.driver.request('POST', `${session.path}/element`, { using, value: selector });
      return found[ELEMENT];
    } catch (error) {
      if (!/no such element/.test(error.message) || Date.now() > deadline) throw error;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

async function click(selector) {
  await session.driver.request('POST', `${session.path}/element/${await find(selector)}/click`, {});
}

async function type(selector, text) {
  await session.driver.request('POST', `${session.path}/element/${await find(selector)}/value`, { text });
}

const button = (text) => `//button[normalize-space()='${text}']`;

// Starts recording, in the page, the states it goes through (each once, in
// order); `shownStates` waits until `until` is shown (or 10 s pass) and
// answers them.
const STATE_RECORDER = `
  const state = () => {
    if (document.querySelector('.build-splash')) return 'animation';
    if (document.querySelector('.auth-card')) return 'start page';
    if ([...document.querySelectorAll('button')].some((b) => /^(Выйти|Sign out)$/.test(b.textContent))) return 'workspace';
    return 'loading';
  };
  clearInterval(window.__e2eRecorder);
  const seen = (window.__e2eStates = []);
  const record = () => {
    const now = state();
    if (seen[seen.length - 1] !== now) seen.push(now);
  };
  record();
  window.__e2eRecorder = setInterval(record, 15);`;

const recordStates = () => session.run(STATE_RECORDER);

async function shownStates(until, { recording = false } = {}) {
  if (!recording) await recordStates();
  const seen = await session.run(`
    const deadline = Date.now() + 10000;
    while (window.__e2eStates[window.__e2eStates.length - 1] !== args[0] && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 15));
    }
    clearInterval(window.__e2eRecorder);
    return window.__e2eStates;`, until);
  return seen.filter((s) => s !== 'loading');
}

// After a click on the logout button the workspace may still be there for a moment.
const withoutWorkspace = (states) => (states[0] === 'workspace' ? states.slice(1) : states);

const startPageTexts = () => session.run(`
  const card = document.querySelector('.auth-card');
  return {
    lang: document.documentElement.lang,
    heading: card.querySelector('.auth-form h2').textContent,
    submit: card.querySelector('.auth-submit').textContent,
    kicker: card.querySelector('.auth-hero .auth-kicker').textContent,
    all: card.innerText,
  };`);

// Every address the page has fetched or would fetch: the resource entries
// (WebKit records none for its own scheme, but would for any other), and the
// addresses named by its elements and style sheets, fonts included.
async function assertOwnOrigin() {
  const { fetched, named } = await session.run(`
    const named = [];
    for (const el of document.querySelectorAll('[src], [href]')) named.push(el.src || el.href);
    for (const sheet of document.styleSheets) {
      if (sheet.href) named.push(sheet.href);
      for (const rule of sheet.cssRules) {
        for (const m of rule.cssText.matchAll(/url\\(["']?([^"')]+)/g)) {
          if (!m[1].startsWith('data:')) named.push(new URL(m[1], sheet.href || location.href).href);
        }
      }
    }
    return { fetched: performance.getEntriesByType('resource').map((e) => e.name), named };`);
  assert.ok(named.some((u) => u.endsWith('.js')) && named.some((u) => u.endsWith('.css')), named.join(' '));
  const own = (url) => url.startsWith('kelno://localhost/');
  assert.deepEqual([...fetched, ...named].filter((url) => !own(url)), []);
}

describe('frontend', () => {
  let russian;

  test('a fresh start shows the welcome animation, then the start page', async () => {
    // The animation is on from the first frame and lasts 2.4 s: the
    // recorder goes in before anything else is waited for.
    session = await driver.session(binary, ['--automation']);
    await recordStates();
    await session.rendered();
    await session.markFirstRunDone();
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'welcome.png'), await session.screenshot());
    assert.deepEqual(await shownStates('start page', { recording: true }), ['animation', 'start page']);
    russian = await startPageTexts();
    assert.equal(russian.lang, 'ru');
    assert.equal(russian.heading, 'Вход');
    assert.equal(russian.submit, 'Войти');
    assert.equal(russian.kicker, 'KELNO · локальная установка');
  });

  test('the start page in all five designs', async () => {
    const shots = new Set();
    for (const design of DESIGNS) {
      await session.run(`
        document.documentElement.dataset.design = args[0];
        await document.fonts.ready;
        await new Promise((r) => setTimeout(r, 400));
        for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(r));`, design);
      const png = await session.screenshot();
      writeFileSync(join(artifacts, `start-${design}.png`), png);
      shots.add(png.toString('base64'));
    }
    await session.run(`document.documentElement.dataset.design = 'dark';`);
    assert.equal(shots.size, DESIGNS.length, 'every design looks different');
  });

  test('registering through the form opens the workspace', async () => {
    await click(`//div[@class='auth-form']/button[@class='link' and normalize-space()='Создать пользователя']`);
    await type(`input[placeholder='Имя']`, displayName);
    await type(`input[placeholder='login']`, login);
    await type(`input[placeholder='Пароль']`, password);
    await click('.auth-submit');
    assert.equal((await shownStates('workspace')).at(-1), 'workspace');
    assert.ok((await session.run(`return document.body.innerText;`)).includes(displayName));
  });

  test('signing out and in again with "Запомнить меня"', async () => {
    await click(button('Выйти'));
    // Straight back to the start page: the animation is for a fresh start only.
    assert.deepEqual(withoutWorkspace(await shownStates('start page')), ['start page']);

    // The deletion dialogue is modal: the form behind it takes no focus.
    await click(`//li[.//span[normalize-space()='${login}']]/button[normalize-space()='Удалить профиль']`);
    await find('[role=dialog] input');
    assert.deepEqual(await session.run(`
      const dialog = document.querySelector('[role=dialog]');
      const behind = document.querySelector('.auth-submit');
      behind.focus();
      return [dialog.contains(document.activeElement), document.activeElement === behind];`), [true, false]);
    await click(button('Отмена'));
    assert.equal(await session.run(`return document.querySelector('[role=dialog]');`), null);

    await click(`//section[@class='auth-profiles']//button[span[normalize-space()='${displayName}']]`);
    assert.equal(await session.run(`return document.querySelector("input[placeholder='login']").value;`), login);
    await type(`input[placeholder='Пароль']`, password);
    await click(`//label[normalize-space()='Запомнить меня']/input`);
    await click('.auth-submit');
    assert.equal((await shownStates('workspace')).at(-1), 'workspace');
    await assertOwnOrigin();
    await session.end();
    session = undefined;
  });

  test('a restart opens the remembered user\'s workspace without the start page', async () => {
    await session?.end();
    session = await driver.openProgram(binary);
    assert.deepEqual(await shownStates('workspace'), ['workspace']);
    assert.ok((await session.run(`return document.body.innerText;`)).includes(displayName));
  });

  test('the account\'s language changes the visible texts, and stays for the start page after logout', async () => {
    const saved = await session.run(`
      const bridge = window.__KELNO_BRIDGE__;
      const settings = await bridge.invoke('settings_get', {});
      return bridge.invoke('settings_save', { settings: { ...settings, language: 'en' } });`);
    assert.equal(saved.language, 'en');
    await session.driver.request('POST', `${session.path}/refresh`, {});
    await session.run(`
      const deadline = Date.now() + 10000;
      while (document.documentElement.lang !== 'en') {
        if (Date.now() > deadline) throw new Error('the workspace did not take the language');
        await new Promise((r) => setTimeout(r, 20));
      }`);
    await click(button('Sign out'));
    assert.deepEqual(withoutWorkspace(await shownStates('start page')), ['start page']);

    const english = await startPageTexts();
    assert.equal(english.lang, 'en');
    assert.equal(english.heading, 'Sign in');
    assert.equal(english.submit, 'Sign in');
    assert.equal(english.kicker, 'KELNO · local installation');
    assert.notEqual(english.all, russian.all);
    await assertOwnOrigin();
  });
});
