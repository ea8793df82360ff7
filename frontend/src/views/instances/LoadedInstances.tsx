import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../../core/bridge';
import type { LoadedInstance } from '../../core/commands';
import { translate } from '../../core/i18n';
import { errorText } from '../../ui/useAction';
import './LoadedInstances.css';

/** How often the list is asked again while the view is shown. */
export const REFRESH_MS = 3000;

// Shown as they are in every language, like the values of the table.
const KIND_LABELS: Record<string, string> = {
  model: 'языковая модель',
  embedding: 'эмбеддинги',
  reranker: 'reranker',
};

const rowKey = (row: LoadedInstance) => `${row.kind}/${row.id}/${row.port}`;

/**
 * The local model servers running right now, asked again every few seconds
 * while the view is shown, each with a button that stops it.
 */
export default function LoadedInstances() {
  const [rows, setRows] = useState<LoadedInstance[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [stopping, setStopping] = useState<string | null>(null);
  const alive = useRef(true);
  // One request at a time: a refresh asked for while one runs is made once
  // that one has answered, so that a stop is never followed by an older list.
  const inFlight = useRef(false);
  const again = useRef(false);

  const refresh = useCallback(async (): Promise<void> => {
    if (inFlight.current) {
      again.current = true;
      return;
    }
    inFlight.current = true;
    try {
      do {
        again.current = false;
        try {
          const answer = await invoke('loaded_instances');
          if (!alive.current) return;
          setRows(answer);
          setError(null);
        } catch (e) {
          if (alive.current) setError(errorText(e));
        }
      } while (again.current && alive.current);
    } finally {
      inFlight.current = false;
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void refresh();
    const timer = setInterval(() => {
      // A tick that finds a request under way is skipped, not queued.
      if (!inFlight.current) void refresh();
    }, REFRESH_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [refresh]);

  const stop = async (row: LoadedInstance) => {
    const key = rowKey(row);
    setStopping(key);
    setError(null);
    try {
      if (row.kind === 'model') await invoke('stop_model');
      else await invoke('embed_server_stop', { model: row.id });
      if (alive.current) await refresh();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setStopping((held) => (held === key ? null : held));
    }
  };

  return (
    <section className="panel instances-panel">
      <header className="instances-head">
        <div>
          <h2>{translate('Загруженные инстансы')}</h2>
          <p className="muted">
            {translate('Что сейчас слушает порт: языковая модель, эмбеддинги и reranker. Список обновляется сам.')}
          </p>
        </div>
        <button type="button" onClick={() => void refresh()}>
          {translate('Обновить')}
        </button>
      </header>
      {error !== null && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      {rows.length === 0 ? (
        <p className="muted">{translate('Ничего не загружено.')}</p>
      ) : (
        <table className="instances-table">
          <thead>
            <tr>
              <th>{translate('Тип')}</th>
              <th>{translate('Название')}</th>
              <th>{translate('Порт')}</th>
              <th>{translate('Движок')}</th>
              <th>{translate('Детали')}</th>
              <th aria-hidden="true" />
            </tr>
          </thead>
          <tbody>
            {rows.map((row) => {
              const key = rowKey(row);
              return (
                <tr key={key}>
                  <td>{KIND_LABELS[row.kind] ?? row.kind}</td>
                  <td>{row.name}</td>
                  <td className="instances-number">{row.port}</td>
                  <td>{row.runtime || '—'}</td>
                  <td>{row.detail || '—'}</td>
                  <td className="instances-action">
                    <button
                      type="button"
                      className="danger"
                      disabled={stopping === key}
                      onClick={() => void stop(row)}
                    >
                      {stopping === key ? translate('Останавливаем…') : translate('Остановить')}
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </section>
  );
}
