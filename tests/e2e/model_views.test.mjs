// The model download and library views in the real window, against the fake
// hub on loopback (KELNO_HF_ENDPOINT): a search as the user types, a
// repository's files with their fit, a download cancelled in the middle and
// resumed, the file verified in the library, made active and started with
// the fake llama-server. Run by scripts/run-e2e.sh under Xvfb.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';

import { modelFixture, processesWith } from './model_fixture.mjs';
import { Driver } from './webdriver.mjs';

const binary = process.env.KELNO_BIN;
const artifacts = process.env.KELNO_E2E_ARTIFACTS;
assert.ok(binary && artifacts, 'KELNO_BIN and KELNO_E2E_ARTIFACTS must be set (scripts/run-e2e.sh does)');

const REPO = 'kelno-test/tiny-GGUF';
// 1000 bytes in ten pieces 100 ms apart: long enough to be cancelled in the middle.
const SLOW = 'slow.gguf';

let driver;
let session;
let hub;
let hubBase;
let fixture;

// Starts the fake hub on a free port and answers its base address.
async function startHub() {
  hub = spawn(join(dirname(binary), 'fake_hub'), [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: hub.stdout });
  for await (const line of lines) {
    const port = /^port (\d+)$/.exec(line)?.[1];
    if (port) return `http://127.0.0.1:${port}`;
  }
  throw new Error('the fake hub ended before it listened');
}

const hubRequests = async () => (await fetch(`${hubBase}/__requests`)).json();

const ok = (command, args) => session.ok(command, args);
const until = (condition, what, timeoutMs) => session.until(condition, what, timeoutMs);

// Clicks the button under `scope` (a selector) whose text is `text`.
function click(scope, text) {
  return session.run(`
    const button = [...document.querySelectorAll(args[0] + ' button')].find((b) => b.textContent.trim() === args[1]);
    if (!button) throw new Error('no button ' + args[1] + ' in ' + args[0]);
    if (button.disabled) throw new Error('the button ' + args[1] + ' is disabled');
    button.click();`, scope, text);
}

// Empties the repository field and types `text` into it, key by key.
async function typeRepository(text) {
  await session.run(`
    const field = document.querySelector('.model-download-repo input');
    field.focus();
    field.select();`);
  await session.press(text);
}

// Opens a tab of the sidebar by its label.
async function openTab(label) {
  await session.run(`
    const item = [...document.querySelectorAll('.app-sidebar .sidebar-item')]
      .find((b) => (b.getAttribute('title') ?? '').split(' — ')[0] === args[0]);
    if (!item) throw new Error('no tab ' + args[0]);
    item.click();`, label);
  await until(`document.querySelector('.sidebar-item.active')?.getAttribute('title')?.startsWith(${JSON.stringify(label)})`, label);
}

async function shot(name) {
  await session.settle();
  writeFileSync(join(artifacts, `${name}.png`), await session.screenshot());
}

const errorLine = () => session.run(`return document.querySelector('.model-download .error')?.textContent ?? null;`);

describe('model download and library views', () => {
  before(async () => {
    hubBase = await startHub();
    fixture = modelFixture(binary, { env: { KELNO_HF_ENDPOINT: hubBase } });
    driver = await Driver.start();
    session = await driver.openProgram(fixture.wrapper);
    await session.setWindowSize(1280, 860);
    await until(`window.__KELNO_BRIDGE__`, 'the bridge');
    await ok('auth_register', { login: `models.user_${process.pid}`, password: 'models e2e secret', displayName: 'Models' });
    // Past the first-run dialogue, which would cover the views.
    await session.markFirstRunDone();
    await session.driver.request('POST', `${session.path}/refresh`, {});
    await until(`document.querySelector('.app-header')`, 'the workspace frame');
  });

  after(async () => {
    await session?.end();
    driver?.stop();
    hub?.kill('SIGTERM');
    if (fixture) rmSync(fixture.dir, { recursive: true, force: true });
  });

  test('the search follows the typing; a repository lists its GGUF files with their fit', async () => {
    await openTab('загрузка');
    await until(`document.querySelector('.model-download-hosts li')`, 'the hub hosts');
    await typeRepository('qwen');
    await until(`document.querySelectorAll('.model-download-hints button').length === 3`, 'three hints');
    const searches = (await hubRequests()).filter((r) => r.target.startsWith('/api/models?'));
    assert.equal(searches.length, 1, JSON.stringify(searches));
    assert.match(searches[0].target, /search=qwen/);
    const hints = await session.run(`return [...document.querySelectorAll('.model-download-hints button')]
      .map((b) => [...b.children].map((part) => part.textContent));`);
    assert.deepEqual(hints, [
      ['Qwen3.5-9B', 'unsloth/Qwen3.5-9B-GGUF', '90k'],
      ['Meta-Llama', 'bartowski/Meta-Llama-3.1-8B-Instruct-GGUF', '4k'],
      ['Qwen3.5-9B', 'lmstudio-community/Qwen3.5-9B-GGUF', '17'],
    ]);
    await shot('model-download-hints');

    await typeRepository(REPO);
    await click('.model-download-repo', 'показать файлы');
    await until(`document.querySelectorAll('.model-download-files .fit-badge').length === 8`, 'the files with their fit');
    const files = await session.run(
      `return [...document.querySelectorAll('.model-download-files .file-name')].map((n) => n.textContent);`);
    assert.deepEqual(files.sort(), ['UPPER.gguf', 'busy.gguf', 'model-Q4_K_M.gguf', 'model-Q8_0.gguf', 'norange.gguf',
      'short.gguf', 'slow.gguf', 'wrong.gguf'].sort());
    await session.run(`[...document.querySelectorAll('.model-download-files button')]
      .find((b) => b.querySelector('.file-name').textContent === args[0]).click();`, SLOW);
    await until(`document.querySelector('.model-download-selected b')?.textContent === 'slow.gguf'`, 'the selection');
    await until(`document.querySelector('.model-download-fit')`, 'the fit card');
    await shot('model-download-files');
  });

  test('a download cancelled in the middle resumes from its partial file', async () => {
    const part = join(fixture.dir, 'models', `${SLOW}.part`);
    await click('.model-download-selected', 'Скачать');
    await until(`document.querySelector('.model-download-progress [role=progressbar]')`, 'the progress bar', 5000);
    await click('.model-download-progress', 'отменить');
    await until(`!document.querySelector('.model-download-progress')`, 'the end of the cancelled download');
    assert.equal(await errorLine(), null);
    const kept = statSync(part).size;
    assert.ok(kept > 0 && kept < 1000, `the partial file holds ${kept} bytes`);

    await click('.model-download-selected', 'Скачать');
    await until(`document.querySelector('.model-download-progress [role=progressbar]')`, 'the resumed progress', 5000);
    await until(`document.querySelector('.model-download-phase.done')`, 'the finished download');
    const done = await session.run(`return document.querySelector('.model-download-phase.done').textContent;`);
    assert.equal(done, `Готово: ${join(fixture.dir, 'models', SLOW)}`);
    assert.equal(statSync(join(fixture.dir, 'models', SLOW)).size, 1000);
    const ranges = (await hubRequests()).filter((r) => r.target.endsWith(`/resolve/main/${SLOW}`)).map((r) => r.range);
    assert.deepEqual(ranges, ['', `bytes=${kept}-`]);
    assert.equal(await errorLine(), null);
  });

  test('the library shows the download verified; the model chosen there starts', async () => {
    await openTab('библиотека');
    const card = (family) =>
      `[...document.querySelectorAll('.model-family')].find((c) => c.querySelector('b')?.textContent === ${JSON.stringify(family)})`;
    await until(`${card('slow')}`, 'the downloaded model in the library');
    const facts = await session.run(`return ${card('slow')}.querySelector('.model-family-facts').innerText;`);
    assert.match(facts, /SHA-256: [0-9a-f]{16}…/);
    await shot('model-library');

    await session.run(`${card('slow')}.querySelector('.model-select').click();`);
    await until(`${card('slow')}.querySelector('.model-select').textContent === 'выбрана'`, 'slow chosen');
    assert.equal((await ok('settings_get')).active_model, SLOW);

    // The downloaded model is the one started.
    await click('.model-dock', 'Запустить модель');
    await until(`document.querySelector('.header-model.on')`, 'the running model', 20000);
    assert.equal(processesWith(join(fixture.dir, 'models', SLOW)).length, 1);
    await shot('model-library-running');
    assert.equal(await ok('stop_model'), null);

    await click('.model-family', 'Настроить');
    await until(`document.querySelector('[role=dialog] .model-config-name')?.textContent === 'slow.gguf'`, 'the settings dialog');
    await shot('model-library-settings');
    await click('[role=dialog]', 'Отмена');

    // How the library looks in the other designs, in the professional mode
    // (the root's marks only: the look, not the settings, is under test here).
    for (const design of ['light', 'cyberpunk', 'systemshock', 'web20']) {
      await session.run(`document.documentElement.dataset.design = args[0];
        document.documentElement.dataset.mode = 'pro';`, design);
      await shot(`model-library-${design}`);
    }
  });
});
