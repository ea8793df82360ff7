import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import Sidebar, { type SidebarProps } from './Sidebar';
import { loadMenuLayout, type MenuLayout } from './tabs';
import { getLanguage, setLanguage } from '../../core/i18n';
import { installBridge, type Handler } from '../../testing/fakeBridge';

const CORE = ['agent', 'chat', 'resources', 'download', 'library', 'documents', 'skills', 'tools'] as const;
const RAM_HALF = { ramUsedMb: 16000, ramTotalMb: 32000, vramUsedMb: 2048, vramTotalMb: 8192, 'vramнеизвестна': false };

function props(overrides: Partial<SidebarProps> = {}): SidebarProps {
  return {
    layout: loadMenuLayout(),
    current: 'chat',
    onSelect: vi.fn(),
    collapsed: false,
    onToggleCollapsed: vi.fn(),
    width: 200,
    onResizeStart: vi.fn(),
    interfaceMode: 'novice',
    agentMode: 'build',
    onAgentMode: vi.fn(),
    onToast: vi.fn(),
    onOpenPalette: vi.fn(),
    onLanguage: vi.fn(),
    ...overrides,
  };
}

async function show(overrides: Partial<SidebarProps> = {}, handlers: Record<string, Handler> = {}) {
  const bridge = installBridge({ 'память_сейчас': () => RAM_HALF, ...handlers });
  const p = props(overrides);
  const view = render(<Sidebar {...p} />);
  await act(async () => {});
  return { bridge, p, view };
}

/** The navigation as read top to bottom: group labels as "# label", the separator as "---", buttons by their text. */
function navigation(): string[] {
  const nav = document.querySelector('.sidebar-nav')!;
  return [...nav.querySelectorAll('.sidebar-group-label, .sidebar-separator, .sidebar-item')].map((el) =>
    el.classList.contains('sidebar-group-label')
      ? `# ${el.textContent}`
      : el.classList.contains('sidebar-separator')
        ? '---'
        : el.textContent!,
  );
}

const activeItems = () => [...document.querySelectorAll('.sidebar-item.active')].map((el) => el.textContent);
const meterRows = () =>
  [...document.querySelectorAll('.memory-row')].map(
    (row) => `${row.textContent} ${row.querySelectorAll('.memory-cell.lit').length}/6 | ${row.getAttribute('title')}`,
  );

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setLanguage('ru');
  localStorage.clear();
  delete window.__KELNO_BRIDGE__;
});

describe('Sidebar navigation', () => {
  it('shows the default layout in its groups, then the modules and the bottom list', async () => {
    const { view } = await show();
    expect(navigation()).toEqual([
      '# работа',
      '◈Агент',
      '▤чат',
      '# система',
      '⤓ресурсы',
      '↓загрузка',
      '▦библиотека',
      '▧документы',
      '⌘навыки',
      '# инструменты',
      '◈Python Gate',
      '▦Лаборатория',
      '◎Браузер',
      '▣RAG',
      '◇Гайды',
      '# наблюдение',
      '▥наблюдение',
      '# модули',
      '◇WHMCS',
      '---',
      '◉настройки',
      '✦возможности',
    ]);
    const aside = view.container.querySelector('aside')!;
    expect(aside.className).toBe('app-sidebar');
    expect(aside.style.getPropertyValue('--sidebar-width')).toBe('200px');
    expect(document.querySelector('[data-tone]')!.getAttribute('data-tone')).toBe('gold');
  });

  it.each<[string, MenuLayout, string[]]>([
    [
      'a main list in another order is shown flat',
      { main: ['chat', 'agent', ...CORE.slice(2)], bottom: ['settings', 'capabilities'], hidden: [] },
      [
        ...['▤чат', '◈Агент', '⤓ресурсы', '↓загрузка', '▦библиотека', '▧документы', '⌘навыки', '⌘инструменты'],
        ...['# модули', '◇WHMCS', '---', '◉настройки', '✦возможности'],
      ],
    ],
    [
      'hidden tabs leave their groups and lists, and an empty group goes',
      { main: [...CORE], bottom: ['settings', 'capabilities'], hidden: ['agent', 'chat', 'dashboard', 'settings'] },
      [
        ...['# система', '⤓ресурсы', '↓загрузка', '▦библиотека', '▧документы', '⌘навыки'],
        ...['# инструменты', '◈Python Gate', '▦Лаборатория', '◎Браузер', '▣RAG', '◇Гайды'],
        ...['# модули', '◇WHMCS', '---', '✦возможности'],
      ],
    ],
    [
      'a flat list leaves its hidden tabs out',
      { main: ['bench', 'agent', 'mcp'], bottom: ['capabilities'], hidden: ['mcp'] },
      ['⏱Замеры', '◈Агент', '# модули', '◇WHMCS', '---', '✦возможности'],
    ],
  ])('%s', async (_, layout, expected) => {
    await show({ layout });
    expect(navigation()).toEqual(expected);
  });

  it('marks the current tab and reports the chosen one', async () => {
    const { p, view } = await show({ current: 'library' });
    expect(activeItems()).toEqual(['▦библиотека']);
    expect(screen.getByRole('button', { current: 'page' }).textContent).toBe('▦библиотека');

    fireEvent.click(screen.getByText('Браузер'));
    expect(p.onSelect).toHaveBeenCalledWith('browser');

    view.rerender(<Sidebar {...p} current="bench" />);
    expect(activeItems()).toEqual([]);
  });

  it.each([
    ['novice', 'чат — Диалог с моделью, вложения и история'],
    ['pro', 'чат'],
  ])('in %s mode the tooltip reads "%s"', async (interfaceMode, tooltip) => {
    await show({ interfaceMode });
    expect(screen.getByText('чат').closest('button')!.title).toBe(tooltip);
  });

  it('reads in English and switches the language from its button', async () => {
    const { p } = await show();
    const button = screen.getByRole('button', { name: 'Switch to English' });
    expect(button.textContent).toBe('EN');

    fireEvent.click(button);
    expect(getLanguage()).toBe('en');
    expect(p.onLanguage).toHaveBeenCalledWith('en');
    expect(navigation().slice(0, 3)).toEqual(['# work', '◈Agent', '▤chat']);
    expect(screen.getByRole('radiogroup', { name: 'Agent mode' })).toBeTruthy();
    expect(screen.getByText('Search')).toBeTruthy();
    const back = screen.getByRole('button', { name: 'Переключить на русский' });
    expect(back.textContent).toBe('RU');
  });

  it('collapsed, shows only the icons, the expand button and the language button', async () => {
    const { p } = await show({ collapsed: true });
    expect(document.querySelector('aside')!.className).toBe('app-sidebar collapsed');
    expect(navigation()).toEqual(['◈', '▤', '⤓', '↓', '▦', '▧', '⌘', '◈', '▦', '◎', '▣', '◇', '▥', '◇', '---', '◉', '✦']);
    expect(screen.getByRole('button', { name: 'Агент' })).toBeTruthy();
    for (const gone of ['.sidebar-head', '.sidebar-agent-mode', '.memory-meter', '.sidebar-resize']) {
      expect(document.querySelector(gone)).toBeNull();
    }
    const expand = screen.getByRole('button', { name: 'развернуть панель' });
    expect([expand.textContent, expand.getAttribute('aria-expanded')]).toEqual(['»', 'false']);
    fireEvent.click(expand);
    expect(p.onToggleCollapsed).toHaveBeenCalled();
  });

  it('opens the palette from the search button and starts a resize from the handle', async () => {
    const { p } = await show();
    fireEvent.click(screen.getByTitle('Быстрый переход (Ctrl+K)'));
    expect(p.onOpenPalette).toHaveBeenCalled();
    fireEvent.pointerDown(screen.getByTitle('Потяните, чтобы изменить ширину панели'));
    expect(p.onResizeStart).toHaveBeenCalled();
  });
});

describe('Sidebar agent mode', () => {
  it.each([
    ['plan', 'План', 'план — только читает и планирует, ничего не меняет.'],
    ['build', 'Работа', 'работа — читает, пишет и запускает программы.'],
    ['think', null, null],
  ])('mode %s marks %s with its note', async (agentMode, marked, note) => {
    await show({ agentMode });
    const checked = screen.queryAllByRole('radio', { checked: true }).map((b) => b.textContent);
    expect(checked).toEqual(marked ? [marked] : []);
    expect(document.querySelector('.sidebar-mode-note')?.textContent ?? null).toBe(note);
  });

  it.each([
    ['plan', 'plan'],
    ['build', 'build'],
    ['think', 'build'],
  ])('an answer of "%s" makes the mode %s', async (answered, mode) => {
    const { bridge, p } = await show(
      { agentMode: 'build' },
      { agent_mode_set: () => ({ current_mode: answered, modes: [] }) },
    );
    fireEvent.click(screen.getByRole('radio', { name: 'План' }));
    await act(async () => {});
    expect(bridge.callsOf('agent_mode_set')).toEqual([{ mode: 'plan' }]);
    expect(p.onAgentMode).toHaveBeenCalledWith(mode);
  });

  it('shows a refused switch in the toast and keeps the mode', async () => {
    const { p } = await show(
      { agentMode: 'plan' },
      {
        agent_mode_set: () => {
          throw 'неизвестный режим: build';
        },
      },
    );
    fireEvent.click(screen.getByRole('radio', { name: 'Работа' }));
    await act(async () => {});
    expect(p.onToast).toHaveBeenCalledWith('неизвестный режим: build', 7000);
    expect(p.onAgentMode).not.toHaveBeenCalled();
  });
});

describe('Sidebar memory meter', () => {
  it.each<[string, object, string[]]>([
    [
      'half the RAM and a quarter of the VRAM',
      RAM_HALF,
      ['ОЗУ50% 3/6 | оперативная память: 15.6 из 31.3 ГиБ', 'VRAM25% 2/6 | видеопамять: 2.0 из 8.0 ГиБ'],
    ],
    [
      'almost nothing used, VRAM used unknown, full VRAM',
      { ramUsedMb: 1, ramTotalMb: 32000, vramUsedMb: null, vramTotalMb: 4096, 'vramнеизвестна': false },
      ['ОЗУ0% 0/6 | оперативная память: 0.0 из 31.3 ГиБ', 'VRAM0% 0/6 | видеопамять: 0.0 из 4.0 ГиБ'],
    ],
    [
      'more used than present',
      { ...RAM_HALF, ramUsedMb: 40000, vramUsedMb: 82 },
      ['ОЗУ100% 6/6 | оперативная память: 39.1 из 31.3 ГиБ', 'VRAM1% 1/6 | видеопамять: 0.1 из 8.0 ГиБ'],
    ],
    ['VRAM that could not be read', { ...RAM_HALF, 'vramнеизвестна': true }, ['ОЗУ50% 3/6 | оперативная память: 15.6 из 31.3 ГиБ']],
    ['no VRAM', { ...RAM_HALF, vramTotalMb: null }, ['ОЗУ50% 3/6 | оперативная память: 15.6 из 31.3 ГиБ']],
  ])('%s', async (_, snapshot, rows) => {
    await show({}, { 'память_сейчас': () => snapshot });
    expect(meterRows()).toEqual(rows);
  });

  it('waits with "память: …" and keeps the last snapshot when a poll fails', async () => {
    vi.useFakeTimers();
    let answer: () => unknown = () => ({ ...RAM_HALF, ramTotalMb: 0 });
    await show({}, { 'память_сейчас': () => answer() });
    expect(document.querySelector('.memory-meter')!.textContent).toBe('память: …');

    answer = () => RAM_HALF;
    await act(async () => vi.advanceTimersByTime(2000));
    expect(meterRows()[0]).toMatch(/^ОЗУ50%/);

    answer = () => {
      throw 'нет данных';
    };
    await act(async () => vi.advanceTimersByTime(2000));
    expect(meterRows()[0]).toMatch(/^ОЗУ50%/);
  });

  it('stops polling once the meter is gone', async () => {
    vi.useFakeTimers();
    const { bridge, p, view } = await show();
    view.rerender(<Sidebar {...p} collapsed />);
    const polls = bridge.callsOf('память_сейчас').length;
    await act(async () => vi.advanceTimersByTime(6000));
    expect(bridge.callsOf('память_сейчас').length).toBe(polls);
  });
});
