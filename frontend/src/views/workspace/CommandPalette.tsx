import { useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';
import { translate } from '../../core/i18n';
import './CommandPalette.css';

/** One line of the palette: a tab to open or an action to run. Texts arrive translated. */
export interface PaletteEntry {
  id: string;
  label: string;
  hint: string;
  group: string;
  /** A short glyph. */
  icon: string;
  run: () => void;
}

/** What the palette needs to know of a workspace tab. */
export interface PaletteTab<K extends string = string> {
  key: K;
  icon: string;
  /** The Russian texts; they are translated here. */
  label: string;
  hint: string;
}

// Listed in the tab table but never shown anywhere.
const NEVER_LISTED = 'terminal';

/**
 * The palette's entries for the tabs, in the table's order: every tab but the
 * hidden ones and the terminal, each opening its tab.
 */
export function tabEntries<K extends string>(
  tabs: readonly PaletteTab<K>[],
  hidden: readonly string[],
  openTab: (key: K) => void,
): PaletteEntry[] {
  return tabs
    .filter((tab) => tab.key !== NEVER_LISTED && !hidden.includes(tab.key))
    .map((tab) => ({
      id: `tab-${tab.key}`,
      label: translate(tab.label),
      hint: translate(tab.hint),
      group: translate('Разделы'),
      icon: tab.icon,
      run: () => openTab(tab.key),
    }));
}

/** The entries whose label, hint or group contain the query, ignoring case and outer blanks. */
export function filterEntries(entries: readonly PaletteEntry[], query: string): readonly PaletteEntry[] {
  const needle = query.trim().toLocaleLowerCase();
  if (!needle) return entries;
  return entries.filter((e) => `${e.label} ${e.hint} ${e.group}`.toLocaleLowerCase().includes(needle));
}

// Ctrl+K or Meta+K. A non-Latin layout reports its own letter for the K key,
// so the key's position counts when the letter is not a Latin one.
function isPaletteChord(e: globalThis.KeyboardEvent): boolean {
  if (!(e.ctrlKey || e.metaKey)) return false;
  const key = e.key.toLowerCase();
  return key === 'k' || (e.code === 'KeyK' && !/^[a-z]$/.test(key));
}

/**
 * The window's palette keys, for the workspace to attach: Ctrl+K or Meta+K
 * toggles the palette, Escape closes it while it is open.
 */
export function usePaletteKeys(open: boolean, onToggle: () => void, onClose: () => void): void {
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (isPaletteChord(e)) {
        e.preventDefault();
        onToggle();
      } else if (open && e.key === 'Escape') {
        e.preventDefault();
        onClose();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, onToggle, onClose]);
}

export interface CommandPaletteProps {
  open: boolean;
  onClose: () => void;
  commands: readonly PaletteEntry[];
}

/** The workspace's quick jump: a search over its tabs and actions that runs the chosen one. */
export default function CommandPalette({ open, onClose, commands }: CommandPaletteProps) {
  // Mounted afresh at each opening, so the query and the selection start over.
  return open ? <PaletteDialog onClose={onClose} commands={commands} /> : null;
}

function PaletteDialog({ onClose, commands }: Omit<CommandPaletteProps, 'open'>) {
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const shown = filterEntries(commands, query);
  const [shownCount, setShownCount] = useState(shown.length);
  const field = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const listId = useId();

  // A shorter list keeps the selection on its last entry.
  if (shown.length !== shownCount) {
    setShownCount(shown.length);
    setSelected(Math.min(selected, Math.max(shown.length - 1, 0)));
  }

  // The field takes the focus once the palette is on screen.
  useEffect(() => {
    const timer = setTimeout(() => field.current?.focus(), 0);
    return () => clearTimeout(timer);
  }, []);

  useEffect(() => {
    list.current?.querySelector('[aria-selected="true"]')?.scrollIntoView?.({ block: 'nearest' });
  }, [selected, query]);

  const runEntry = (entry: PaletteEntry | undefined) => {
    if (!entry) return;
    onClose();
    entry.run();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    const count = shown.length;
    switch (e.key) {
      case 'ArrowDown':
        setSelected(count ? (selected + 1) % count : 0);
        break;
      case 'ArrowUp':
        setSelected(count ? (selected - 1 + count) % count : 0);
        break;
      case 'Enter':
        runEntry(shown[selected]);
        break;
      case 'Escape':
        onClose();
        break;
      // The field is the palette's only stop for the keyboard.
      case 'Tab':
        break;
      default:
        return;
    }
    e.preventDefault();
  };

  const optionId = (index: number) => `${listId}-${index}`;
  const name = translate('Быстрый переход');

  return (
    <div className="palette-backdrop" onMouseDown={onClose}>
      <div
        className="palette"
        role="dialog"
        aria-modal="true"
        aria-label={name}
        // A press inside keeps the focus in the field and never reaches the backdrop.
        onMouseDown={(e) => {
          e.stopPropagation();
          if (e.target !== field.current) e.preventDefault();
        }}
      >
        <div className="palette-search">
          <span className="palette-glyph" aria-hidden="true">
            ⌕
          </span>
          <input
            ref={field}
            value={query}
            placeholder={translate('Раздел, действие или подсказка…')}
            aria-label={name}
            role="combobox"
            aria-expanded="true"
            aria-controls={listId}
            aria-activedescendant={shown.length ? optionId(selected) : undefined}
            onChange={(e) => {
              setQuery(e.target.value);
              setSelected(0);
            }}
            onKeyDown={onKeyDown}
          />
          <kbd>Esc</kbd>
        </div>

        <div ref={list} id={listId} className="palette-list" role="listbox" aria-label={translate('Команды')}>
          {shown.length === 0 ? (
            <p className="palette-empty muted">{translate('Ничего не найдено')}</p>
          ) : (
            shown.map((entry, index) => (
              <div
                key={entry.id}
                id={optionId(index)}
                role="option"
                aria-selected={index === selected}
                className={index === selected ? 'palette-item active' : 'palette-item'}
                onMouseMove={() => index !== selected && setSelected(index)}
                onClick={() => runEntry(entry)}
              >
                <span className="palette-icon" aria-hidden="true">
                  {entry.icon}
                </span>
                <span className="palette-text">
                  <strong className="palette-label">{entry.label}</strong>
                  <span className="palette-hint">{entry.hint}</span>
                </span>
                <span className="palette-group">{entry.group}</span>
              </div>
            ))
          )}
        </div>

        <div className="palette-foot small muted">
          <span>
            <kbd>↑</kbd>
            <kbd>↓</kbd> {translate('выбор')}
          </span>
          <span>
            <kbd>Enter</kbd> {translate('открыть')}
          </span>
          <span>
            <kbd>Esc</kbd> {translate('закрыть')}
          </span>
        </div>
      </div>
    </div>
  );
}
