import type { PointerEvent as ReactPointerEvent, RefObject } from 'react';
import type { ConversationSummary } from '../../core/commands';
import { translate } from '../../core/i18n';
import { draggedWidth, HISTORY_WIDTH_KEY, storeHistoryPref } from './historyPrefs';

interface HistoryColumnProps {
  /** The rows in the order chat_history_list answers them; shown the other way round. */
  rows: ConversationSummary[];
  currentId: string | null;
  width: number;
  onOpen: (id: string) => void;
  onDelete: (id: string) => void;
}

/** The saved conversations beside the messages. */
export function HistoryColumn({ rows, currentId, width, onOpen, onDelete }: HistoryColumnProps) {
  return (
    <aside className="chat-history" style={{ width }}>
      <h3>{translate('История')}</h3>
      {rows.length === 0 ? (
        <p className="muted small">{translate('Пока пусто')}</p>
      ) : (
        <ul>
          {[...rows].reverse().map((row) => (
            <li key={row.id} className={row.id === currentId ? 'chat-history-row active' : 'chat-history-row'}>
              <button type="button" className="chat-history-open" title={row.title} onClick={() => onOpen(row.id)}>
                <span className="chat-history-title">{row.title}</span>
                <span className="chat-history-count muted small">{row.messageCount}</span>
              </button>
              <button
                type="button"
                className="chat-history-delete"
                title={translate('Удалить')}
                aria-label={translate('Удалить')}
                onClick={() => onDelete(row.id)}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
    </aside>
  );
}

interface SplitterProps {
  width: number;
  onWidth: (width: number) => void;
  /** The body that holds the column, whose width bounds the drag. */
  body: RefObject<HTMLElement | null>;
}

/** The 8 px handle between the history and the messages; a drag sets the column's width. */
export function HistorySplitter({ width, onWidth, body }: SplitterProps) {
  function startDrag(e: ReactPointerEvent) {
    e.preventDefault();
    const startX = e.clientX;
    let last = width;
    document.body.classList.add('chat-resizing');
    const move = (ev: PointerEvent) => {
      last = draggedWidth(width, ev.clientX - startX, body.current?.clientWidth ?? null);
      onWidth(last);
    };
    const end = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
      window.removeEventListener('pointercancel', end);
      document.body.classList.remove('chat-resizing');
      storeHistoryPref(HISTORY_WIDTH_KEY, String(Math.round(last)));
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
  }

  return (
    <div
      className="chat-splitter"
      role="separator"
      aria-orientation="vertical"
      title={translate('Потяните, чтобы изменить ширину истории')}
      onPointerDown={startDrag}
    />
  );
}
