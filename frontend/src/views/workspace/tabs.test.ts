import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  loadMenuLayout,
  loadWorkspaceVisibility,
  paneWidths,
  readStoredWidth,
  saveMenuLayout,
  saveWorkspaceVisibility,
  type MenuLayout,
  type TabKey,
} from './tabs';

const LAYOUT = 'kelno-menu-layout';
const MARK = 'kelno-menu-layout.core-v1';
const VISIBILITY = 'kelno-workspace-visibility';

const CORE: TabKey[] = ['agent', 'chat', 'resources', 'download', 'library', 'documents', 'skills', 'tools'];
const BOTTOM: TabKey[] = ['settings', 'capabilities'];

afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
});

describe('loadMenuLayout', () => {
  it('gives the default layout when nothing is stored; a tab added in that first session stays', () => {
    expect(loadMenuLayout()).toEqual({ main: CORE, bottom: BOTTOM, hidden: [] });
    expect(localStorage.getItem(MARK)).toBe('1');
    const added = { main: [...CORE, 'bench'], bottom: BOTTOM, hidden: [] } as MenuLayout;
    saveMenuLayout(added);
    expect(loadMenuLayout()).toEqual(added);
  });

  it.each<[string, string, boolean, MenuLayout]>([
    [
      'an old layout is reduced to the core tabs, the others hidden',
      JSON.stringify({ main: ['chat', 'agent', 'terminal', 'bench'], bottom: BOTTOM, hidden: [] }),
      false,
      {
        main: ['chat', 'agent', 'resources', 'download', 'library', 'documents', 'skills', 'tools'],
        bottom: BOTTOM,
        hidden: ['bench'],
      },
    ],
    [
      'a hidden core tab is not put back',
      JSON.stringify({ main: ['agent', 'chat', 'resources', 'download', 'library', 'documents', 'skills'], hidden: ['tools'] }),
      false,
      {
        main: ['agent', 'chat', 'resources', 'download', 'library', 'documents', 'skills'],
        bottom: BOTTOM,
        hidden: ['tools'],
      },
    ],
    [
      'once marked, extra tabs stay and missing defaults return at their places',
      JSON.stringify({ main: ['bench', 'chat'], bottom: ['capabilities', 'mcp'], hidden: ['skills', 'nope', 'terminal'] }),
      true,
      {
        main: ['agent', 'bench', 'resources', 'download', 'library', 'documents', 'chat', 'tools'],
        bottom: ['settings', 'capabilities', 'mcp'],
        hidden: ['skills'],
      },
    ],
    [
      'lists that are not arrays give the defaults; junk entries are dropped',
      JSON.stringify({ main: 'agent', bottom: [3, null, 'settings', 'terminal', 'settings', 'unknown'], hidden: {} }),
      true,
      { main: CORE, bottom: ['settings', 'capabilities'], hidden: [] },
    ],
    ['a record that is not an object gives the defaults', '[1, 2]', true, { main: CORE, bottom: BOTTOM, hidden: [] }],
    ['unreadable JSON gives the defaults', '{"main": [', true, { main: CORE, bottom: BOTTOM, hidden: [] }],
  ])('%s', (_, stored, marked, expected) => {
    localStorage.setItem(LAYOUT, stored);
    if (marked) localStorage.setItem(MARK, '1');
    expect(loadMenuLayout()).toEqual(expected);
    expect(localStorage.getItem(MARK)).toBe('1');
  });

  it('reduces an old layout only once: a tab put back later stays in the menu', () => {
    localStorage.setItem(LAYOUT, JSON.stringify({ main: [...CORE, 'bench'], bottom: BOTTOM, hidden: [] }));
    const reduced = loadMenuLayout();
    expect(reduced.hidden).toEqual(['bench']);
    saveMenuLayout(reduced);
    expect(loadMenuLayout()).toEqual(reduced);

    const edited = { main: [...CORE, 'bench'], bottom: BOTTOM, hidden: [] } as MenuLayout;
    saveMenuLayout(edited);
    expect(loadMenuLayout()).toEqual(edited);
  });

  it('stores exactly the three lists', () => {
    const extra = { main: ['agent'], bottom: [], hidden: ['chat'], note: 'x' } as MenuLayout;
    saveMenuLayout(extra);
    expect(localStorage.getItem(LAYOUT)).toBe('{"main":["agent"],"bottom":[],"hidden":["chat"]}');
  });
});

describe('workspace visibility', () => {
  const allShown = { sidebar: true, dock: true, header: true, footer: true, resources: true };

  it.each<[string, string | null, object]>([
    ['nothing stored', null, allShown],
    ['only false hides an area', '{"dock":false,"header":0,"footer":null,"resources":false}', { ...allShown, dock: false, resources: false }],
    ['unreadable JSON', '{dock:false', allShown],
    ['JSON that is not a record', 'false', allShown],
  ])('%s', (_, stored, expected) => {
    if (stored !== null) localStorage.setItem(VISIBILITY, stored);
    expect(loadWorkspaceVisibility()).toEqual(expected);
  });

  it('is stored as JSON and read back', () => {
    saveWorkspaceVisibility({ ...allShown, sidebar: false });
    expect(JSON.parse(localStorage.getItem(VISIBILITY)!)).toEqual({ ...allShown, sidebar: false });
    expect(loadWorkspaceVisibility().sidebar).toBe(false);
  });
});

describe('pane widths', () => {
  it.each<[string, keyof typeof paneWidths, string | null, number]>([
    ['no sidebar width stored', 'sidebar', null, 200],
    ['no dock width stored', 'dock', null, 248],
    ['too wide', 'sidebar', '1000', 420],
    ['too narrow', 'dock', '12', 200],
    ['within bounds', 'sidebar', '333', 333],
    ['not a number', 'sidebar', 'wide', 200],
    ['blank', 'dock', ' ', 248],
  ])('%s', (_, pane, stored, expected) => {
    if (stored !== null) localStorage.setItem(paneWidths[pane].key, stored);
    expect(readStoredWidth(paneWidths[pane])).toBe(expected);
  });
});

describe('without local storage', () => {
  it('gives the defaults and skips the writes', () => {
    vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(loadMenuLayout()).toEqual({ main: CORE, bottom: BOTTOM, hidden: [] });
    expect(loadWorkspaceVisibility().sidebar).toBe(true);
    expect(readStoredWidth(paneWidths.sidebar)).toBe(200);
    expect(() => saveMenuLayout(loadMenuLayout())).not.toThrow();
  });

  it('keeps the computed layout when the mark cannot be written', () => {
    localStorage.setItem(LAYOUT, JSON.stringify({ main: ['bench', ...CORE] }));
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('full');
    });
    expect(loadMenuLayout()).toEqual({ main: CORE, bottom: BOTTOM, hidden: ['bench'] });
  });
});
