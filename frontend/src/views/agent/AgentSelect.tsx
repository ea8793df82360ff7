import { useEffect, useState } from 'react';
import { invoke } from '../../core/bridge';
import type { AgentModeList } from '../../core/commands';
import { useAction } from '../../ui/useAction';
import './AgentSelect.css';

// This window's texts are the same in both interface languages.

/** The agent-mode window: lists the modes and sets the one the user clicks. */
export default function AgentSelect() {
  const [list, setList] = useState<AgentModeList | null>(null);
  const action = useAction();
  const { run } = action;

  useEffect(() => {
    let alive = true;
    void run(async () => {
      const answer = await invoke('agent_mode_list');
      if (alive) setList(answer);
    });
    return () => {
      alive = false;
    };
  }, [run]);

  const choose = (id: string) =>
    run(async () => {
      setList(await invoke('agent_mode_set', { mode: id }));
    });

  const active = list?.modes.find((m) => m.active);
  return (
    <div className="agent-select-page">
      <h2>Выбор режима агента</h2>
      <p className="muted">
        Режим определяет, какие инструменты доступны секретарю. «План» только читает и планирует, «Работа» читает,
        пишет и запускает программы с учётом разрешений.
      </p>
      {action.error && <p className="error">{action.error}</p>}
      {list?.modes.map((mode) => (
        <button
          key={mode.id}
          type="button"
          className={mode.active ? 'agent-mode-card active' : 'agent-mode-card'}
          disabled={mode.active || action.busy}
          onClick={() => choose(mode.id)}
        >
          <strong>{mode.title}</strong>
          <span>{mode.description}</span>
          <em>{mode.allows_side_effects ? 'Разрешает действия: запись, запуск, управление' : 'Только чтение и анализ'}</em>
        </button>
      ))}
      {list && (
        <div className="agent-mode-current">
          <p>
            Текущий режим: <strong>{active?.title ?? '—'}</strong>
          </p>
          <p className="muted">
            {active?.allows_side_effects
              ? 'Агент может выполнять действия с учётом разрешений'
              : 'Агент может только читать и анализировать'}
          </p>
        </div>
      )}
    </div>
  );
}
