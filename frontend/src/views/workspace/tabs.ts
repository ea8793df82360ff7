// The workspace's tabs and how the user has arranged them: the tab table, the
// default lists and groups of the sidebar, the menu layout and the visibility
// record of the workspace's areas, both kept in local storage as JSON, and the
// stored widths of the two side panes. Labels and hints are the Russian texts
// that translate() takes as keys.

import { readStored, writeStored } from '../../ui/storage';

export type TabKey =
  | 'agent'
  | 'chat'
  | 'download'
  | 'library'
  | 'instances'
  | 'defaults'
  | 'tools'
  | 'mcp'
  | 'terminal'
  | 'resources'
  | 'documents'
  | 'settings'
  | 'capabilities'
  | 'skills'
  | 'dashboard'
  | 'python'
  | 'modellab'
  | 'browser'
  | 'rag'
  | 'bench'
  | 'guides'
  | 'whmcs';

/** Written into the sidebar button's `data-tone`. */
export type TabTone = 'gold' | 'blue';

export interface TabEntry {
  key: TabKey;
  icon: string;
  label: string;
  hint: string;
  tone: TabTone;
}

/** Every tab, in the order used wherever all of them are listed. */
export const tabTable: readonly TabEntry[] = [
  { key: 'agent', icon: '◈', label: 'Агент', hint: 'Чат, терминал, файлы и команды на Windows и Linux', tone: 'gold' },
  { key: 'chat', icon: '▤', label: 'чат', hint: 'Диалог с моделью, вложения и история', tone: 'blue' },
  { key: 'download', icon: '↓', label: 'загрузка', hint: 'Скачать GGUF-модель и runtime', tone: 'gold' },
  { key: 'library', icon: '▦', label: 'библиотека', hint: 'Локальные GGUF: запуск, размер и удаление', tone: 'gold' },
  {
    key: 'instances',
    icon: '◉',
    label: 'инстансы',
    hint: 'Что загружено сейчас: модель, эмбеддинги, reranker',
    tone: 'blue',
  },
  {
    key: 'defaults',
    icon: '◇',
    label: 'модели по умолчанию',
    hint: 'Минимальный контекст и защита от перегрузки памяти',
    tone: 'gold',
  },
  { key: 'tools', icon: '⌘', label: 'инструменты', hint: 'Что умеет агент: подсказки и разделы вики', tone: 'blue' },
  { key: 'mcp', icon: '⇄', label: 'MCP', hint: 'Внешние серверы инструментов и их проверка', tone: 'gold' },
  { key: 'terminal', icon: '›_', label: 'терминал', hint: 'CMD и PowerShell: обычный режим и администратор', tone: 'blue' },
  { key: 'resources', icon: '⤓', label: 'ресурсы', hint: 'Скачать модель, CUDA и документы одним нажатием', tone: 'gold' },
  { key: 'documents', icon: '▧', label: 'документы', hint: 'Текстовые документы и внешние CLI', tone: 'gold' },
  { key: 'settings', icon: '◉', label: 'настройки', hint: 'Профиль, вид, голос, доступ и движки', tone: 'blue' },
  { key: 'capabilities', icon: '✦', label: 'возможности', hint: 'Что уже работает, а что ещё нет', tone: 'blue' },
  { key: 'skills', icon: '⌘', label: 'навыки', hint: 'Навыки и процедуры агента', tone: 'gold' },
  { key: 'dashboard', icon: '▥', label: 'наблюдение', hint: 'CPU, RAM, VRAM и журнал запусков', tone: 'blue' },
  { key: 'python', icon: '◈', label: 'Python Gate', hint: 'Внешний Python с подтверждением и лимитами', tone: 'gold' },
  {
    key: 'modellab',
    icon: '▦',
    label: 'Лаборатория',
    hint: 'Квантование, Abliteration, Fine-tuning и AirLLM',
    tone: 'blue',
  },
  { key: 'browser', icon: '◎', label: 'Браузер', hint: 'Chrome через OpenCode Browse', tone: 'gold' },
  { key: 'rag', icon: '▣', label: 'RAG', hint: 'Свои документы в контексте ответов', tone: 'blue' },
  {
    key: 'bench',
    icon: '⏱',
    label: 'Замеры',
    hint: 'Скорость модели: потоки, MoE на CPU и слои на GPU',
    tone: 'gold',
  },
  { key: 'guides', icon: '◇', label: 'Гайды', hint: 'Пошаговые инструкции и ссылки', tone: 'blue' },
  { key: 'whmcs', icon: '◇', label: 'WHMCS', hint: 'Клиенты, счета, заказы и тикеты', tone: 'gold' },
];

/**
 * The terminal tab stays in the table but is never offered: layouts drop it,
 * lists skip it, and the shell leaves it for the agent tab at once.
 */
export const NEVER_SHOWN_TAB: TabKey = 'terminal';

const tabsByKey = new Map<string, TabEntry>(tabTable.map((tab) => [tab.key, tab]));

/** The table's entry of `key`, or undefined for a text that names no tab. */
export function findTab(key: string): TabEntry | undefined {
  return tabsByKey.get(key);
}

/** Whether `value` is a tab key that may appear in a layout. */
export function isShownTabKey(value: unknown): value is TabKey {
  return typeof value === 'string' && value !== NEVER_SHOWN_TAB && tabsByKey.has(value);
}

export const defaultMainTabs: readonly TabKey[] = [
  'agent',
  'chat',
  'resources',
  'download',
  'library',
  'documents',
  'skills',
  'tools',
];

export const defaultBottomTabs: readonly TabKey[] = ['settings', 'capabilities'];

export interface SidebarGroup {
  label: string;
  tabs: readonly TabKey[];
}

/** How the sidebar groups the main list while it is exactly `defaultMainTabs`. */
export const sidebarGroups: readonly SidebarGroup[] = [
  { label: 'работа', tabs: ['agent', 'chat'] },
  { label: 'система', tabs: ['resources', 'download', 'library', 'documents', 'skills'] },
  { label: 'инструменты', tabs: ['python', 'modellab', 'browser', 'rag', 'guides'] },
  { label: 'наблюдение', tabs: ['dashboard'] },
];

/** The tab listed under its own group after the main list. */
export const MODULES_TAB: TabKey = 'whmcs';

/** The user's arrangement: the upper list, the list below the separator, and the tabs not shown. */
export interface MenuLayout {
  main: TabKey[];
  bottom: TabKey[];
  hidden: TabKey[];
}

export const MENU_LAYOUT_KEY = 'kelno-menu-layout';
/** Set to "1" once a stored layout has been reduced to the core tabs. */
export const MENU_LAYOUT_CORE_MARK_KEY = 'kelno-menu-layout.core-v1';

/** Whether the main list is the default one, same entries in the same order. */
export function isDefaultMain(main: readonly TabKey[]): boolean {
  return main.length === defaultMainTabs.length && main.every((key, i) => key === defaultMainTabs[i]);
}

export function defaultMenuLayout(): MenuLayout {
  return { main: [...defaultMainTabs], bottom: [...defaultBottomTabs], hidden: [] };
}

// Local storage may be missing or refuse access; every read then finds
// nothing and every write is skipped.
/** Inserts each default entry that is neither present nor hidden at its default index, or at the end. */
function insertMissing(list: TabKey[], defaults: readonly TabKey[], hidden: readonly TabKey[]): TabKey[] {
  defaults.forEach((key, index) => {
    if (!list.includes(key) && !hidden.includes(key)) list.splice(Math.min(index, list.length), 0, key);
  });
  return list;
}

/** The known, showable keys of a stored list, in stored order, each once. */
function knownKeys(stored: unknown): TabKey[] {
  if (!Array.isArray(stored)) return [];
  const keys: TabKey[] = [];
  for (const entry of stored) if (isShownTabKey(entry) && !keys.includes(entry)) keys.push(entry);
  return keys;
}

function normaliseList(stored: unknown, defaults: readonly TabKey[], hidden: readonly TabKey[]): TabKey[] {
  if (!Array.isArray(stored)) return [...defaults];
  return insertMissing(knownKeys(stored), defaults, hidden);
}

/**
 * Keeps only the default tabs in the main list: the others move to the hidden
 * list, and default tabs that went missing without being hidden come back.
 */
export function reduceToCoreTabs(layout: MenuLayout): MenuLayout {
  const hidden = [...layout.hidden];
  for (const key of layout.main) if (!defaultMainTabs.includes(key) && !hidden.includes(key)) hidden.push(key);
  const main = insertMissing(
    layout.main.filter((key) => defaultMainTabs.includes(key)),
    defaultMainTabs,
    hidden,
  );
  return { main, bottom: [...layout.bottom], hidden };
}

/**
 * The menu layout kept in local storage, normalised against the defaults; a
 * missing or unreadable record gives the default layout. The first load of a
 * stored layout reduces its main list to the core tabs and marks that done.
 */
export function loadMenuLayout(): MenuLayout {
  const raw = readStored(MENU_LAYOUT_KEY);
  let stored: unknown = null;
  try {
    stored = raw === null ? null : JSON.parse(raw);
  } catch {
    stored = null;
  }
  if (stored === null) {
    // A fresh layout holds only core tabs already: marked now, so that what
    // the user adds to it later is never taken away by the reduction.
    writeStored(MENU_LAYOUT_CORE_MARK_KEY, '1');
    return defaultMenuLayout();
  }
  const record = typeof stored === 'object' && stored !== null ? (stored as Record<string, unknown>) : {};
  const hidden = knownKeys(record.hidden);
  let layout: MenuLayout = {
    main: normaliseList(record.main, defaultMainTabs, hidden),
    bottom: normaliseList(record.bottom, defaultBottomTabs, hidden),
    hidden,
  };
  if (readStored(MENU_LAYOUT_CORE_MARK_KEY) === null) {
    layout = reduceToCoreTabs(layout);
    writeStored(MENU_LAYOUT_CORE_MARK_KEY, '1');
  }
  return layout;
}

/** Stores the layout as JSON of exactly its three lists. */
export function saveMenuLayout(layout: MenuLayout): void {
  writeStored(MENU_LAYOUT_KEY, JSON.stringify({ main: layout.main, bottom: layout.bottom, hidden: layout.hidden }));
}

/** Which areas of the workspace are shown. */
export interface WorkspaceVisibility {
  sidebar: boolean;
  dock: boolean;
  header: boolean;
  footer: boolean;
  resources: boolean;
}

export const WORKSPACE_VISIBILITY_KEY = 'kelno-workspace-visibility';

const visibilityAreas = ['sidebar', 'dock', 'header', 'footer', 'resources'] as const;

/** The stored visibility record: each area shown unless stored as false. */
export function loadWorkspaceVisibility(): WorkspaceVisibility {
  let stored: unknown = null;
  try {
    stored = JSON.parse(readStored(WORKSPACE_VISIBILITY_KEY) ?? 'null');
  } catch {
    stored = null;
  }
  const record = typeof stored === 'object' && stored !== null ? (stored as Record<string, unknown>) : {};
  const visibility = {} as WorkspaceVisibility;
  for (const area of visibilityAreas) visibility[area] = record[area] !== false;
  return visibility;
}

export function saveWorkspaceVisibility(visibility: WorkspaceVisibility): void {
  const record = {} as WorkspaceVisibility;
  for (const area of visibilityAreas) record[area] = visibility[area];
  writeStored(WORKSPACE_VISIBILITY_KEY, JSON.stringify(record));
}

/** A side pane whose width the user drags; the width is stored as whole pixels. */
export interface PaneWidth {
  key: string;
  initial: number;
  min: number;
  max: number;
}

export const paneWidths = {
  sidebar: { key: 'kelno.sidebar.width', initial: 200, min: 160, max: 420 },
  dock: { key: 'kelno.dock.width', initial: 248, min: 200, max: 560 },
} as const satisfies Record<string, PaneWidth>;

/** Width of a dragged pane for the given bounds. */
export function clampWidth(pane: PaneWidth, width: number): number {
  return Math.min(pane.max, Math.max(pane.min, width));
}

/** The stored width clamped to the pane's bounds; nothing stored or not a number gives the default. */
export function readStoredWidth(pane: PaneWidth): number {
  const raw = readStored(pane.key);
  const width = raw === null || raw.trim() === '' ? NaN : Number(raw);
  return Number.isFinite(width) ? clampWidth(pane, width) : pane.initial;
}

export function storeWidth(pane: PaneWidth, width: number): void {
  writeStored(pane.key, String(Math.round(width)));
}
