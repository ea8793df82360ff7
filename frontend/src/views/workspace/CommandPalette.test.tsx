import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../core/i18n';
import CommandPalette, { tabEntries, usePaletteKeys, type PaletteEntry, type PaletteTab } from './CommandPalette';

const TABS: PaletteTab[] = [
  { key: 'agent', icon: '◈', label: 'Агент', hint: 'Чат, терминал, файлы и команды на Windows и Linux' },
  { key: 'chat', icon: '▤', label: 'чат', hint: 'Диалог с моделью, вложения и история' },
  { key: 'download', icon: '↓', label: 'загрузка', hint: 'Скачать GGUF-модель и runtime' },
  { key: 'library', icon: '▦', label: 'библиотека', hint: 'Локальные GGUF: запуск, размер и удаление' },
  { key: 'instances', icon: '◉', label: 'инстансы', hint: 'Что загружено сейчас: модель, эмбеддинги, reranker' },
  { key: 'defaults', icon: '◇', label: 'модели по умолчанию', hint: 'Минимальный контекст и защита от перегрузки памяти' },
  { key: 'terminal', icon: '›_', label: 'терминал', hint: 'CMD и PowerShell: обычный режим и администратор' },
  { key: 'skills', icon: '⌘', label: 'навыки', hint: 'Навыки и процедуры агента' },
  { key: 'bench', icon: '⏱', label: 'Замеры', hint: 'Скорость модели: потоки, MoE на CPU и слои на GPU' },
];

const action = (id: string, label: string, hint: string, group: string): PaletteEntry => ({
  id,
  label,
  hint,
  group,
  icon: '•',
  run: vi.fn(),
});

const ACTIONS = [
  action('models-window', 'Открыть библиотеку моделей', 'Все скачанные GGUF в основном окне', 'Действия'),
  action('toggle-sidebar', 'Скрыть сайдбар', 'Освободить место для контента или вернуть навигацию', 'Вид'),
  action('prompt-coach', 'Промпт-конструктор', 'Собрать промпт для кода, анализа, исследования или агента', 'Обучение'),
];

function entries(hidden: string[] = [], openTab = vi.fn()) {
  return [...tabEntries(TABS, hidden, openTab), ...ACTIONS];
}

function open(commands = entries(), onClose = vi.fn()) {
  const view = render(<CommandPalette open onClose={onClose} commands={commands} />);
  return { ...view, onClose };
}

const field = () => screen.getByRole('combobox');
const labels = () => screen.queryAllByRole('option').map((o) => o.querySelector('strong')!.textContent);
const selectedLabel = () =>
  screen.getAllByRole('option').find((o) => o.getAttribute('aria-selected') === 'true')!.querySelector('strong')!
    .textContent;
const type = (text: string) => fireEvent.change(field(), { target: { value: text } });
const press = (key: string) => fireEvent.keyDown(field(), { key });

afterEach(() => {
  cleanup();
  setLanguage('ru');
});

describe('CommandPalette filtering', () => {
  const MODELS = [
    'чат',
    'загрузка',
    'инстансы',
    'модели по умолчанию',
    'Замеры',
    'Открыть библиотеку моделей',
  ];
  it.each([
    ['an empty query', '', [...TABS.filter((t) => t.key !== 'terminal').map((t) => t.label), ...ACTIONS.map((a) => a.label)]],
    ['"модел"', 'модел', MODELS],
    ['the same in other case and with blanks', '  МоДеЛ ', MODELS],
    ['a group name', 'обучение', ['Промпт-конструктор']],
    ['words across label and hint', 'сайдбар освободить', ['Скрыть сайдбар']],
    ['nothing that matches', 'zzz', []],
  ])('%s keeps exactly the matching entries in their order', (_case, query, expected) => {
    open();
    type(query);
    expect(labels()).toEqual(expected);
    expect(screen.queryByText('Ничего не найдено') !== null).toBe(expected.length === 0);
  });

  it('lists neither the terminal nor a tab hidden in the menu', () => {
    open(entries(['bench', 'chat']));
    expect(labels()).not.toContain('терминал');
    expect(labels()).not.toContain('Замеры');
    expect(labels()).not.toContain('чат');
    expect(labels()).toContain('инстансы');
  });
});

describe('CommandPalette keyboard', () => {
  it.each([
    ['Down once', ['ArrowDown'], 'чат'],
    ['Up on the first entry wraps to the last', ['ArrowUp'], 'Промпт-конструктор'],
    ['Down on the last entry wraps to the first', ['ArrowUp', 'ArrowDown'], 'Агент'],
    ['Down then Up', ['ArrowDown', 'ArrowDown', 'ArrowUp'], 'чат'],
  ])('%s', (_case, keys, expected) => {
    open();
    for (const key of keys) press(key);
    expect(selectedLabel()).toBe(expected);
  });

  it('Enter closes the palette first, then opens the selected tab', () => {
    const order: string[] = [];
    const openTab = vi.fn((key: string) => order.push(`open ${key}`));
    const onClose = vi.fn(() => order.push('close'));
    open(entries([], openTab), onClose);
    type('модел');
    press('ArrowDown');
    press('Enter');
    expect(order).toEqual(['close', 'open download']);
  });

  it('Enter with nothing left does nothing and the palette stays', () => {
    const { onClose } = open();
    type('zzz');
    press('Enter');
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole('dialog', { name: 'Быстрый переход' })).toBeTruthy();
  });

  it('Escape closes, and typing starts the selection over', () => {
    const { onClose } = open();
    press('ArrowDown');
    press('ArrowDown');
    type('а');
    expect(selectedLabel()).toBe(labels()[0]);
    press('Escape');
    expect(onClose).toHaveBeenCalled();
  });

  it('a shorter list moves the selection to its last entry', () => {
    const { rerender, onClose } = open();
    for (let i = 0; i < 7; i++) press('ArrowDown');
    rerender(<CommandPalette open onClose={onClose} commands={ACTIONS} />);
    expect(selectedLabel()).toBe('Промпт-конструктор');
  });

  it('takes the focus into its field, keeps it there on Tab and starts empty at each opening', async () => {
    const { rerender, onClose } = open();
    await waitFor(() => expect(document.activeElement).toBe(field()));
    expect(fireEvent.keyDown(field(), { key: 'Tab' })).toBe(false);
    type('чат');
    press('ArrowDown');
    rerender(<CommandPalette open={false} onClose={onClose} commands={entries()} />);
    expect(screen.queryByRole('dialog')).toBeNull();
    rerender(<CommandPalette open onClose={onClose} commands={entries()} />);
    expect((field() as HTMLInputElement).value).toBe('');
    expect(selectedLabel()).toBe('Агент');
  });
});

describe('CommandPalette pointer', () => {
  it('selects on hover, runs on click and closes on a press beside it only', () => {
    const openTab = vi.fn();
    const { onClose, container } = open(entries([], openTab));
    const option = screen.getByRole('option', { name: /библиотека/ });
    fireEvent.mouseMove(option);
    expect(selectedLabel()).toBe('библиотека');

    fireEvent.mouseDown(screen.getByRole('listbox'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(container.querySelector('.palette-backdrop')!);
    expect(onClose).toHaveBeenCalledTimes(1);

    fireEvent.click(option);
    expect(openTab).toHaveBeenCalledWith('library');
  });
});

function Keys({ open, onToggle, onClose }: { open: boolean; onToggle: () => void; onClose: () => void }) {
  usePaletteKeys(open, onToggle, onClose);
  return null;
}

describe('usePaletteKeys', () => {
  it.each([
    ['Ctrl+K', { key: 'k', code: 'KeyK', ctrlKey: true }, false, 'toggle'],
    ['Ctrl+Shift+K', { key: 'K', code: 'KeyK', ctrlKey: true, shiftKey: true }, true, 'toggle'],
    ['Meta+K', { key: 'k', code: 'KeyK', metaKey: true }, false, 'toggle'],
    ['Ctrl+K on a Russian layout', { key: 'л', code: 'KeyK', ctrlKey: true }, false, 'toggle'],
    ['K alone', { key: 'k', code: 'KeyK' }, true, null],
    ['Ctrl on another key', { key: 'j', code: 'KeyJ', ctrlKey: true }, true, null],
    ['Escape while open', { key: 'Escape' }, true, 'close'],
    ['Escape while closed', { key: 'Escape' }, false, null],
  ])('%s', (_case, init, isOpen, expected) => {
    const onToggle = vi.fn();
    const onClose = vi.fn();
    render(<Keys open={isOpen} onToggle={onToggle} onClose={onClose} />);
    const notPrevented = fireEvent.keyDown(window, init);
    expect(onToggle).toHaveBeenCalledTimes(expected === 'toggle' ? 1 : 0);
    expect(onClose).toHaveBeenCalledTimes(expected === 'close' ? 1 : 0);
    expect(notPrevented).toBe(expected === null);
  });
});

describe('CommandPalette in English', () => {
  it('shows its own texts and the tabs in English', () => {
    setLanguage('en');
    open();
    expect(screen.getByRole('dialog', { name: 'Quick jump' })).toBeTruthy();
    expect(screen.getByRole('combobox', { name: 'Quick jump' })).toBe(field());
    expect(field().getAttribute('placeholder')).toBe('Section, action or hint…');
    expect(screen.getByRole('listbox', { name: 'Commands' })).toBeTruthy();
    expect(labels().slice(0, 2)).toEqual(['Agent', 'chat']);
    expect(screen.getByRole('dialog').querySelector('.palette-foot')!.textContent).toBe(
      '↑↓ selectEnter openEsc close',
    );
    type('zzz');
    expect(screen.getByText('Nothing found')).toBeTruthy();
  });
});
