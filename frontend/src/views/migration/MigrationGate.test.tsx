import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import App from '../../App';
import MigrationGate, { type LegacyCategory } from './MigrationGate';
import { deferred, installBridge, type Handler } from '../../testing/fakeBridge';
import { stoppedModel } from '../../testing/modelStatus';

const category = (id: string, title: string, files: number, bytes: number, conflicts = 0): LegacyCategory => ({
  id,
  title,
  description: `Описание: ${title}`,
  files,
  bytes,
  conflicts,
});

const SETTINGS = category('settings', 'Настройки приложения', 1, 1536);
const MEMORY = category('memory', 'Память, RAG и вложения', 12, 5 * 1024 ** 3);
const PROFILE = category('profile', 'Профиль устройства', 2, 1023, 1);

const preview = (categories: LegacyCategory[], more: object = {}) => ({
  pending: true,
  alreadyDecided: false,
  alreadyClaimed: false,
  guest: false,
  browserPreferences: false,
  categories,
  ...more,
});

function open(handlers: Record<string, Handler>, guest = false) {
  const bridge = installBridge(handlers);
  render(
    <MigrationGate guest={guest}>
      <p>рабочее пространство</p>
    </MigrationGate>,
  );
  return bridge;
}

const passed = () => screen.queryByText('рабочее пространство') !== null;
const dialogue = () => screen.queryByRole('region', { name: 'Перенос старых данных' });
const button = (name: string) => screen.queryByRole('button', { name }) as HTMLButtonElement | null;
const boxes = () => [...document.querySelectorAll<HTMLInputElement>('.migration-category input')];

// Each row of the category list as the user reads it.
const rows = () =>
  [...document.querySelectorAll('.migration-category')].map((row) => ({
    title: row.querySelector('strong')?.textContent,
    description: row.querySelector('.migration-category-description')?.textContent,
    size: row.querySelector('small.muted')?.textContent ?? null,
    conflict: row.classList.contains('conflict'),
    warning: row.querySelector('.migration-conflict')?.textContent ?? null,
    checked: row.querySelector('input')!.checked,
    disabled: row.querySelector('input')!.disabled,
  }));

const CONFLICT_WARNING = 'Есть совпадения в профиле — категория пропущена без перезаписи.';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete window.__KELNO_BRIDGE__;
  localStorage.clear();
});

describe('MigrationGate passing through', () => {
  it('lets a guest through at once without asking the core anything', () => {
    const bridge = open({}, true);
    expect(passed()).toBe(true);
    expect(bridge.calls).toEqual([]);
  });

  it.each([
    ['nothing pending', preview([], { pending: false })],
    ['a decision already recorded', preview([SETTINGS], { alreadyDecided: true })],
    ['the core seeing a guest', preview([SETTINGS], { guest: true })],
  ])('passes after the check when the preview reports %s', async (_case, answer) => {
    const check = deferred();
    open({ legacy_migration_preview: () => check.promise });
    expect(screen.getByRole('main').textContent).toBe('Проверяем старые данные…');
    expect(passed()).toBe(false);
    await act(async () => check.resolve(answer));
    expect(passed()).toBe(true);
    expect(dialogue()).toBeNull();
  });

  // What the older page left in storage, and what the check sends for it.
  it.each([
    ['nothing stored', {}, null, null],
    ['a usable language and size', { 'kelno-lang': 'en', 'kelno-font-size': '18' }, 'en', 18],
    ['Russian and 13', { 'kelno-lang': 'ru', 'kelno-font-size': '13' }, 'ru', 13],
    ['an unknown language and 17', { 'kelno-lang': 'de', 'kelno-font-size': '17' }, null, null],
    ['a size written as text', { 'kelno-lang': 'EN', 'kelno-font-size': 'крупный' }, null, null],
    ['unreadable storage', 'throws', null, null],
  ])('sends the legacy preferences with the preview: %s', async (_case, storage, language, size) => {
    if (storage === 'throws') {
      vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
        throw new DOMException('denied', 'SecurityError');
      });
    } else {
      for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
    }
    const bridge = open({ legacy_migration_preview: () => preview([], { pending: false }) });
    await waitFor(() => expect(passed()).toBe(true));
    expect(bridge.callsOf('legacy_migration_preview')).toEqual([{ legacyLanguage: language, legacyFontSize: size }]);
  });
});

describe('MigrationGate dialogue', () => {
  it('lists the categories in order with sizes, conflicts unchecked and disabled, the page-made one last', async () => {
    open({ legacy_migration_preview: () => preview([SETTINGS, PROFILE, MEMORY], { browserPreferences: true }) });
    const card = await screen.findByRole('region', { name: 'Перенос старых данных' });
    expect(card.className).toBe('migration-card');
    expect(screen.getByRole('main').className).toBe('auth-screen migration-screen');
    const mark = card.querySelector('.brand-mark.cp-glitch')!;
    expect([mark.textContent, mark.getAttribute('data-glitch-text')]).toEqual(['KELNO', 'KELNO']);
    expect(card.querySelector('.migration-notice')!.textContent).toMatch(/^Исходные данные останутся на месте\./);
    expect(card.querySelector('.migration-categories legend')!.textContent).toBe('Категории для переноса');

    const row = (title: string, size: string | null, more: object = {}) => ({
      title,
      description: `Описание: ${title}`,
      size,
      conflict: false,
      warning: null,
      checked: true,
      disabled: false,
      ...more,
    });
    expect(rows()).toEqual([
      row('Настройки приложения', '1 файлов · 1.5 КБ'),
      row('Профиль устройства', '2 файлов · 1023 Б', {
        conflict: true,
        warning: CONFLICT_WARNING,
        checked: false,
        disabled: true,
      }),
      row('Память, RAG и вложения', '12 файлов · 5.00 ГБ'),
      {
        ...row('Настройки интерфейса браузера', null),
        description:
          'Старые язык и размер шрифта из WebView. Они применятся поверх настроек приложения, если выбраны обе категории.',
      },
    ]);

    // Ticking a box in conflict changes nothing.
    fireEvent.click(boxes()[1]);
    expect(boxes()[1].checked).toBe(false);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(button('Повторить проверку')).toBeNull();
    expect(button('Перенести выбранное')!.disabled).toBe(false);
  });

  it('offers no browser preferences unless the preview says so', async () => {
    open({ legacy_migration_preview: () => preview([SETTINGS]) });
    await screen.findByRole('region');
    expect(rows().map((r) => r.title)).toEqual(['Настройки приложения']);
  });

  it('keeps "Перенести выбранное" disabled when every category is in conflict, leaving only the skip', async () => {
    const bridge = open({
      legacy_migration_preview: () => preview([PROFILE, { ...SETTINGS, conflicts: 3 }]),
      legacy_migration_import: () => ({ imported: [], skipped: false }),
      legacy_migration_skip: () => ({ imported: [], skipped: true }),
    });
    const transfer = await screen.findByRole('button', { name: 'Перенести выбранное' });
    expect(boxes().map((b) => [b.checked, b.disabled])).toEqual([
      [false, true],
      [false, true],
    ]);
    expect((transfer as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(transfer);
    expect(bridge.callsOf('legacy_migration_import')).toEqual([]);

    fireEvent.click(button('Продолжить без переноса')!);
    await waitFor(() => expect(passed()).toBe(true));
    expect(bridge.callsOf('legacy_migration_skip')).toEqual([{}]);
  });
});

describe('MigrationGate import', () => {
  // Which boxes to untick, and what the import sends.
  it.each([
    [
      'everything offered, with the browser preferences',
      [],
      ['settings', 'memory', 'browser-preferences'],
      { legacyLanguage: 'en', legacyFontSize: 16 },
    ],
    [
      'the browser preferences left out',
      ['Настройки интерфейса браузера'],
      ['settings', 'memory'],
      { legacyLanguage: null, legacyFontSize: null },
    ],
    [
      'only the browser preferences',
      ['Настройки приложения', 'Память, RAG и вложения'],
      ['browser-preferences'],
      { legacyLanguage: 'en', legacyFontSize: 16 },
    ],
  ])('%s', async (_case, untick, sent, legacy) => {
    localStorage.setItem('kelno-lang', 'en');
    localStorage.setItem('kelno-font-size', '16');
    const copying = deferred();
    const bridge = open({
      legacy_migration_preview: () => preview([SETTINGS, PROFILE, MEMORY], { browserPreferences: true }),
      legacy_migration_import: () => copying.promise,
    });
    await screen.findByRole('region');
    for (const title of untick) fireEvent.click(screen.getByRole('checkbox', { name: new RegExp(`^${title}`) }));
    fireEvent.click(button('Перенести выбранное')!);

    expect(bridge.callsOf('legacy_migration_import')).toEqual([{ categoriesSelected: sent, ...legacy }]);
    // While it copies, nothing can be changed or started again.
    expect(button('Переносим…')!.disabled).toBe(true);
    expect(button('Продолжить без переноса')!.disabled).toBe(true);
    expect(boxes().every((b) => b.disabled)).toBe(true);

    await act(async () => copying.resolve({ imported: sent, skipped: false }));
    expect(passed()).toBe(true);
  });

  it('does nothing with every box unticked', async () => {
    const bridge = open({ legacy_migration_preview: () => preview([SETTINGS]) });
    await screen.findByRole('region');
    fireEvent.click(boxes()[0]);
    expect(button('Перенести выбранное')!.disabled).toBe(true);
    fireEvent.click(button('Перенести выбранное')!);
    expect(bridge.callsOf('legacy_migration_import')).toEqual([]);
  });

  it('shows a refused import under the categories, which stay selectable, until a new check', async () => {
    let checks = 0;
    const bridge = open({
      legacy_migration_preview: () =>
        [
          () => preview([SETTINGS, PROFILE, MEMORY]),
          () => Promise.reject('не удалось проверить legacy-путь: отказано в доступе'),
          () => preview([MEMORY]),
        ][checks++](),
      legacy_migration_import: () => Promise.reject('legacy-данные уже назначены другому аккаунту'),
    });
    await screen.findByRole('region');
    fireEvent.click(button('Перенести выбранное')!);

    expect((await screen.findByRole('alert')).textContent).toBe('legacy-данные уже назначены другому аккаунту');
    expect(screen.getByRole('alert').className).toBe('error');
    expect(rows().map((r) => [r.title, r.checked, r.disabled])).toEqual([
      ['Настройки приложения', true, false],
      ['Профиль устройства', false, true],
      ['Память, RAG и вложения', true, false],
    ]);
    fireEvent.click(boxes()[0]);
    expect(boxes()[0].checked).toBe(false);
    expect(button('Перенести выбранное')).toBeNull();
    expect(button('Продолжить без переноса')!.disabled).toBe(false);

    // A check that fails drops the old list; one that succeeds offers the
    // import again, with a fresh selection.
    fireEvent.click(button('Повторить проверку')!);
    await waitFor(() =>
      expect(screen.queryByRole('alert')?.textContent).toBe('не удалось проверить legacy-путь: отказано в доступе'),
    );
    expect(rows()).toEqual([]);
    fireEvent.click(button('Повторить проверку')!);
    await waitFor(() => expect(button('Перенести выбранное')).not.toBeNull());
    expect(screen.queryByRole('alert')).toBeNull();
    expect(rows().map((r) => [r.title, r.checked])).toEqual([['Память, RAG и вложения', true]]);
    expect(bridge.callsOf('legacy_migration_preview')).toHaveLength(3);
  });
});

describe('MigrationGate failures of the check and the skip', () => {
  it('shows a failed check with only "Повторить проверку" and "Продолжить без переноса", and checks again', async () => {
    let fail = true;
    open({
      legacy_migration_preview: () =>
        fail ? Promise.reject('не удалось проверить legacy-путь: отказано в доступе') : preview([MEMORY]),
    });
    expect((await screen.findByRole('alert')).textContent).toBe('не удалось проверить legacy-путь: отказано в доступе');
    expect(dialogue()).not.toBeNull();
    expect(document.querySelector('.migration-categories')).toBeNull();
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual([
      'Повторить проверку',
      'Продолжить без переноса',
    ]);

    fail = false;
    fireEvent.click(button('Повторить проверку')!);
    expect(screen.getByRole('main').textContent).toBe('Проверяем старые данные…');
    await waitFor(() => expect(rows().map((r) => r.title)).toEqual(['Память, RAG и вложения']));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows a failed skip without the categories, disabled while it runs, and lets the user skip again', async () => {
    let attempt = 0;
    const first = deferred();
    const bridge = open({
      legacy_migration_preview: () => preview([SETTINGS]),
      legacy_migration_skip: () => (++attempt === 1 ? first.promise : { imported: [], skipped: true }),
    });
    await screen.findByRole('region');
    fireEvent.click(button('Продолжить без переноса')!);
    expect(button('Продолжить без переноса')!.disabled).toBe(true);
    expect(boxes()[0].disabled).toBe(true);

    await act(async () => first.reject('решение о переносе уже сохранено'));
    expect(screen.getByRole('alert').textContent).toBe('решение о переносе уже сохранено');
    expect(document.querySelector('.migration-categories')).toBeNull();
    expect(button('Перенести выбранное')).toBeNull();

    fireEvent.click(button('Продолжить без переноса')!);
    await waitFor(() => expect(passed()).toBe(true));
    expect(bridge.callsOf('legacy_migration_skip')).toEqual([{}, {}]);
    expect(bridge.callsOf('legacy_migration_import')).toEqual([]);
  });
});

describe('MigrationGate in the start sequence', () => {
  it('stands between every sign-in of a permanent account and the workspace', async () => {
    localStorage.setItem('kelno-welcome-animation', 'off');
    const ANNA = { user: { id: '1', login: 'анна', displayName: 'Анна' }, token: 'a'.repeat(64), rememberMe: false };
    const bridge = installBridge({
      auth_session: () => Promise.reject('сохранённая сессия не найдена'),
      auth_remember_supported: () => false,
      auth_profiles_list: () => [],
      settings_get: () => Promise.reject('требуется вход в Kelno'),
      auth_login: () => ANNA,
      auth_logout: () => null,
      legacy_migration_preview: () => preview([MEMORY]),
      legacy_migration_skip: () => ({ imported: [], skipped: true }),
      model_status: () => stoppedModel,
    });
    render(<App />);

    for (let signIn = 1; signIn <= 2; signIn++) {
      fireEvent.click(await screen.findByRole('button', { name: 'Войти' }));
      await screen.findByRole('region', { name: 'Перенос старых данных' });
      expect(bridge.callsOf('legacy_migration_preview')).toHaveLength(signIn);
      fireEvent.click(button('Продолжить без переноса')!);
      fireEvent.click(await screen.findByRole('button', { name: 'Выйти' }));
    }
  });
});
