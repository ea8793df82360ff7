import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ModelStatus } from '../../core/commands';
import { getLanguage, setLanguage } from '../../core/i18n';
import { deferred, installBridge, type Handler } from '../../testing/fakeBridge';
import { stoppedModel } from '../../testing/modelStatus';
import { FIRST_RUN_MARK } from './FirstRun';
import { MENU_LAYOUT_CORE_MARK_KEY, MENU_LAYOUT_KEY, WORKSPACE_VISIBILITY_KEY } from './tabs';
import Workspace from './Workspace';

// The hosted views are stand-ins here: the frame is what is tested.
vi.mock('./ModelDock', () => ({
  default: ({ width, model }: { width: number; model: ModelStatus }) => (
    <aside className="model-dock" data-width={width} data-running={String(model.running)} />
  ),
}));
vi.mock('../chat/ChatView', () => ({
  default: ({ hidden, draft }: { hidden: boolean; draft: unknown }) => (
    <section data-view="chat" hidden={hidden} data-draft={JSON.stringify(draft)} />
  ),
}));
vi.mock('../agent/Agent', () => ({
  default: ({ hidden, voiceCommand }: { hidden: boolean; voiceCommand: { text: string } | null }) => (
    <section data-view="agent" hidden={hidden} data-command={voiceCommand?.text ?? ''} />
  ),
}));
vi.mock('../resources/ResourcesPanel', () => ({ default: () => <section data-view="resources" /> }));
vi.mock('../models/ModelLibrary', () => ({ default: () => <section data-view="library" /> }));

const STOPPED = stoppedModel;

const SETTINGS = {
  revision: 'r1',
  language: 'ru',
  font_size: 16,
  agent_mode: 'plan',
  design: 'cyberpunk',
  close_to_tray: false,
  theme_animations: true,
  interface_mode: 'novice',
  voice: { enabled: false, auto_load: false, language: 'ru', speech_studio: { auto_speak: false } },
};

const INSTALLED = [{ id: 'a', installed: true }];

function handlers(more: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    settings_get: () => SETTINGS,
    settings_save: ({ settings }) => ({ ...settings, revision: 'r2' }),
    get_profile: () => ({ effective: 'T2' }),
    model_status: () => STOPPED,
    voice_theme_settings: () => ({ глитч: 'normal' }),
    resources_models: () => INSTALLED,
    'plugin:app|version': () => '1.12.25',
    'plugin:event|emit': () => null,
    'память_сейчас': () => ({ ramUsedMb: 1, ramTotalMb: 2, vramUsedMb: null, vramTotalMb: null, vramнеизвестна: true }),
    ...more,
  };
}

const SHELL_EVENTS = ['rag:ask', 'model:idle-unloaded', 'agent:done', 'tray:voice', 'голос-слушаю', 'голос-диктовка'];

const session = { user: { id: 'u', login: 'anna', displayName: 'Анна' }, token: 't', rememberMe: false };

async function start(more: Record<string, Handler> = {}) {
  const bridge = installBridge(handlers(more));
  const onLogout = vi.fn();
  const view = render(<Workspace session={session} onLogout={onLogout} />);
  await act(async () => {});
  return { bridge, view };
}

async function shown(more: Record<string, Handler> = {}) {
  const started = await start(more);
  await waitFor(() => expect(document.querySelector('.app-header')).not.toBeNull());
  // Every listener of the shell is registered.
  await waitFor(() => expect(started.bridge.listening()).toEqual(expect.arrayContaining(SHELL_EVENTS)));
  return started;
}

const headerTab = () => document.querySelector('.app-header-tab')?.textContent;
const toastText = () => document.querySelector('.app-toast')?.textContent ?? null;

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setLanguage('ru');
  localStorage.clear();
  delete window.__KELNO_BRIDGE__;
  delete document.documentElement.dataset.design;
});

describe('Workspace start', () => {
  it('shows the loading screen until the first model status, then the frame with stored widths and layout', async () => {
    const status = deferred<ModelStatus>();
    localStorage.setItem('kelno.sidebar.width', '1000');
    localStorage.setItem(MENU_LAYOUT_KEY, JSON.stringify({ main: ['bench', 'chat'], bottom: [], hidden: [] }));
    const { bridge } = await start({ model_status: () => status.promise });
    expect(screen.getByText('Поднимаем интерфейс…')).toBeTruthy();
    expect(document.querySelector('.app-sidebar')).toBeNull();

    await act(async () => status.resolve(STOPPED));
    await screen.findByRole('banner');
    expect(screen.queryByText('Поднимаем интерфейс…')).toBeNull();
    expect((document.querySelector('.app-sidebar') as HTMLElement).style.getPropertyValue('--sidebar-width')).toBe(
      '420px',
    );
    await waitFor(() => expect(document.querySelector('.model-dock')?.getAttribute('data-width')).toBe('248'));
    // The old layout was reduced to the core tabs once, and both go back to storage.
    expect(localStorage.getItem(MENU_LAYOUT_CORE_MARK_KEY)).toBe('1');
    expect(JSON.parse(localStorage.getItem(MENU_LAYOUT_KEY)!)).toHaveProperty('main');
    expect(JSON.parse(localStorage.getItem(WORKSPACE_VISIBILITY_KEY)!)).toEqual({
      sidebar: true,
      dock: true,
      header: true,
      footer: true,
      resources: true,
    });
    // Settings shown on the page.
    expect(document.documentElement.style.getPropertyValue('--font-size')).toBe('16px');
    expect(document.documentElement.dataset.design).toBe('cyberpunk');
    expect(document.querySelector('.app')!.className).toBe('app glitch-normal');
    expect(screen.getByRole('radio', { name: 'План' }).getAttribute('aria-checked')).toBe('true');
    expect(headerTab()).toBe('чат');
    expect(document.querySelector('.app-footer')!.textContent).toContain('v1.12.25');
    expect(bridge.callsOf('resources_models')).toHaveLength(1);
  });

  it('asks for the model status every 5000 ms, never twice at once, and not while the window is hidden', async () => {
    vi.useFakeTimers();
    let pending: ReturnType<typeof deferred<ModelStatus>> | null = null;
    const { bridge } = await start({
      model_status: () => {
        pending = deferred<ModelStatus>();
        return pending.promise;
      },
    });
    const asked = () => bridge.callsOf('model_status').length;
    expect(asked()).toBe(1);
    // The first answer is late: the next tick does not stack a second request.
    await act(async () => vi.advanceTimersByTime(5000));
    expect(asked()).toBe(1);
    await act(async () => pending!.resolve(STOPPED));
    await act(async () => vi.advanceTimersByTime(5000));
    expect(asked()).toBe(2);
    await act(async () => pending!.resolve(STOPPED));

    const hidden = vi.spyOn(document, 'hidden', 'get').mockReturnValue(true);
    await act(async () => document.dispatchEvent(new Event('visibilitychange')));
    await act(async () => vi.advanceTimersByTime(20000));
    expect(asked()).toBe(2);
    // Shown again: asked at once, then every 5000 ms.
    hidden.mockReturnValue(false);
    await act(async () => document.dispatchEvent(new Event('visibilitychange')));
    expect(asked()).toBe(3);
    await act(async () => pending!.resolve(STOPPED));
    await act(async () => vi.advanceTimersByTime(5000));
    expect(asked()).toBe(4);
    hidden.mockRestore();
  });

  it('shows failures of the settings and profile in one banner that "×" clears', async () => {
    await shown({
      settings_get: () => {
        throw 'нет доступа';
      },
    });
    expect(screen.getByRole('alert').textContent).toBe('Ошибка: Не удалось загрузить настройки профиля×');
    fireEvent.click(screen.getByRole('button', { name: 'Скрыть сообщение' }));
    expect(screen.queryByRole('alert')).toBeNull();
    // Without settings, the defaults stay and nothing is saved.
    expect(document.querySelector('.app')!.className).toBe('app');
  });

  it('offers the first run once: the resources tab with the dialogue over it', async () => {
    await shown({ resources_models: () => [{ id: 'a', installed: false, reference: true }] });
    await screen.findByRole('dialog');
    expect(headerTab()).toBe('ресурсы');
    expect(document.querySelector('[data-view="resources"]')).not.toBeNull();
    localStorage.setItem(FIRST_RUN_MARK, '1');
  });
});

describe('Workspace navigation', () => {
  it('opens the palette with Ctrl+K, filters, wraps with the arrows and opens a palette-only tab with Enter', async () => {
    await shown();
    // Up from the first entry wraps to the last one.
    fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
    fireEvent.keyDown(screen.getByRole('combobox'), { key: 'ArrowUp' });
    fireEvent.keyDown(screen.getByRole('combobox'), { key: 'Enter' });
    expect(headerTab()).toBe('навыки');

    fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
    const input = screen.getByRole('combobox');
    fireEvent.change(input, { target: { value: 'замер' } });
    const options = () => screen.getAllByRole('option').map((o) => o.textContent);
    expect(options()).toHaveLength(1);
    expect(options()[0]).toContain('Замеры');
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(screen.queryByRole('combobox')).toBeNull();
    expect(headerTab()).toBe('Замеры');
    expect(document.querySelector('.tab-placeholder')?.getAttribute('data-tab')).toBe('bench');
    expect(document.querySelector('.sidebar-item.active')).toBeNull();

    // The palette's view actions hide and show the dock.
    fireEvent.keyDown(window, { key: 'K', metaKey: true });
    fireEvent.change(screen.getByRole('combobox'), { target: { value: 'панель модели' } });
    fireEvent.keyDown(screen.getByRole('combobox'), { key: 'Enter' });
    expect(document.querySelector('.model-dock')).toBeNull();
    expect(JSON.parse(localStorage.getItem(WORKSPACE_VISIBILITY_KEY)!).dock).toBe(false);
  });

  it('keeps the chat and agent views mounted and hides the header hint in the pro mode', async () => {
    await shown({ settings_get: () => ({ ...SETTINGS, interface_mode: 'pro', design: 'dark' }) });
    await waitFor(() => expect(document.querySelector('[data-view="chat"]')).not.toBeNull());
    fireEvent.click(screen.getByRole('button', { name: /библиотека/ }));
    expect((document.querySelector('[data-view="chat"]') as HTMLElement).hidden).toBe(true);
    expect((document.querySelector('[data-view="agent"]') as HTMLElement).hidden).toBe(true);
    expect(document.querySelector('.app-header-hint')).toBeNull();
    // No glitch outside "cyberpunk", whatever level is stored.
    expect(document.querySelector('.app')!.className).toBe('app');
  });

  it('saves the language in both fields and tells the other windows the design', async () => {
    const { bridge } = await shown();
    await waitFor(() => expect(screen.getByRole('radio', { name: 'План' }).getAttribute('aria-checked')).toBe('true'));
    fireEvent.click(screen.getByRole('button', { name: 'Switch to English' }));
    await waitFor(() => expect(bridge.callsOf('settings_save')).toHaveLength(1));
    const [{ settings }] = bridge.callsOf('settings_save');
    expect(settings.language).toBe('en');
    expect(settings.voice.language).toBe('en');
    expect(settings.revision).toBe('r1');
    expect(getLanguage()).toBe('en');
    // Once when the settings were read, once after the save.
    await waitFor(() =>
      expect(bridge.callsOf('plugin:event|emit')).toEqual([
        { event: 'settings:design', payload: 'cyberpunk' },
        { event: 'settings:design', payload: 'cyberpunk' },
      ]),
    );
    expect(headerTab()).toBe('chat');
  });
});

describe('Workspace events', () => {
  it('shows the idle-unload notice for 9000 ms after the last one and reads the status again', async () => {
    const { bridge } = await shown();
    vi.useFakeTimers();
    const asked = bridge.callsOf('model_status').length;
    await act(async () => bridge.fire('model:idle-unloaded', { name: 'qwen.gguf', minutes: 15 }));
    expect(toastText()).toBe('ГотовоМодель «qwen.gguf» выгружена после 15 мин простоя — память освобождена.');
    expect(bridge.callsOf('model_status').length).toBe(asked + 1);
    await act(async () => vi.advanceTimersByTime(5000));
    await act(async () => bridge.fire('model:idle-unloaded', { name: 'b.gguf', minutes: 5 }));
    await act(async () => vi.advanceTimersByTime(8999));
    expect(toastText()).toContain('b.gguf');
    await act(async () => vi.advanceTimersByTime(1));
    expect(toastText()).toBeNull();
  });

  it.each([
    ['an agent answer of 500 characters shows its first 220', 'agent:done', { answer: 'я'.repeat(500) }, `Готово${'я'.repeat(220)}`, 'чат', ''],
    ['an agent run without text says it is done', 'agent:done', { answer: '  ', stop_reason: '' }, 'ГотовоГотово', 'чат', ''],
    ['dictation without speech is only shown', 'голос-диктовка', { текст: ' заметка ', был_звук: false }, 'Готовозаметка', 'чат', ''],
    ['speech goes to the agent as a command', 'голос-диктовка', { текст: 'открой файл', был_звук: true }, null, 'Агент', 'открой файл'],
    ['empty speech does nothing', 'голос-диктовка', { текст: '  ', был_звук: true }, null, 'чат', ''],
  ])('%s', async (_case, event, payload, toast, tab, command) => {
    const { bridge } = await shown();
    await act(async () => bridge.fire('голос-слушаю', true));
    expect(screen.getByText('● слушаю…')).toBeTruthy();
    await act(async () => bridge.fire(event, payload));
    expect(toastText()).toBe(toast);
    expect(headerTab()).toBe(tab);
    expect(document.querySelector('[data-view="agent"]')?.getAttribute('data-command') ?? '').toBe(command);
    if (event === 'голос-диктовка') expect(screen.queryByText('● слушаю…')).toBeNull();
  });

  it('asks a question from the knowledge window in the chat', async () => {
    const { bridge } = await shown({ chat: () => 1 });
    fireEvent.click(screen.getByRole('button', { name: /библиотека/ }));
    await act(async () => bridge.fire('rag:ask', 'что такое KV-кэш?'));
    expect(headerTab()).toBe('чат');
    expect(bridge.callsOf('chat')).toEqual([{ messages: [{ role: 'user', content: 'Объясни: что такое KV-кэш?' }] }]);
  });

  it('undoes every registration when the workspace goes', async () => {
    const { bridge, view } = await shown();
    view.unmount();
    await waitFor(() => expect(bridge.listening()).toEqual([]));
  });
});
