import {
  useEffect,
  useRef,
  useState,
  type CSSProperties,
  type PointerEvent as ReactPointerEvent,
  type ReactNode,
} from 'react';
import { invoke } from '../../core/bridge';
import type { ModelBench, ModelStatus, PreflightReport, ProfileView } from '../../core/commands';
import { translate } from '../../core/i18n';
import type { Session } from '../../core/session';
import { errorText, useAction } from '../../ui/useAction';
import VoiceSwitch from './VoiceSwitch';
import './ModelDock.css';

export interface ModelDockProps {
  model: ModelStatus;
  onChange: (status: ModelStatus) => void;
  session: Session;
  onLogout: () => void;
  profile: ProfileView | null;
  width: number;
  onOpenLibrary: () => void;
  onResizeStart: (event: ReactPointerEvent) => void;
}

const LOG_LINES = 60;
const GUEST_LOGIN = 'guest';

/** The column on the right of the workspace: the model, its speed, the voice switch and the account. */
export default function ModelDock(props: ModelDockProps) {
  const { model, session, profile } = props;
  const style = { '--dock-width': `${props.width}px` } as CSSProperties;
  const { displayName, login } = session.user;
  const guest = login === GUEST_LOGIN;

  return (
    <aside className="model-dock" aria-label="Состояние модели" style={style}>
      <div
        className="dock-resize"
        role="separator"
        aria-orientation="vertical"
        title={translate('Потяните, чтобы изменить ширину дока')}
        onPointerDown={props.onResizeStart}
      />
      <div className="dock-kicker">// MODEL.NODE // STATIC LINK</div>
      <ModelPanel model={model} onChange={props.onChange} />
      <dl className="dock-lines">
        <div>
          <dt>{translate('профиль')}</dt>
          <dd>{profile ? profile.effective : '…'}</dd>
        </div>
        <div>
          <dt>{translate('модель')}</dt>
          <dd>{model.running ? model.recipe || translate('запущена') : translate('не запущена')}</dd>
        </div>
        {model.running && typeof model.tok_s === 'number' && (
          <div>
            <dt>{translate('скорость')}</dt>
            <dd>{model.tok_s.toFixed(1)} ток/с</dd>
          </div>
        )}
      </dl>
      <SpeedTest running={model.running} />
      <p className="dock-library muted small">
        {translate('Модель выбирается в разделе')}{' '}
        <button type="button" className="link" onClick={props.onOpenLibrary}>
          {translate('Библиотека')}
        </button>
      </p>
      <div className="dock-voice">
        <div className="dock-kicker">// AUDIO.SUBSYSTEM</div>
        <VoiceSwitch />
      </div>
      <div className="dock-account">
        <div className="dock-user" title={`${displayName} (${login})`}>
          {displayName}
          {guest && ` · ${translate('гость')}`}
        </div>
        <button type="button" className="dock-logout" onClick={props.onLogout}>
          {translate('Выйти')}
        </button>
      </div>
    </aside>
  );
}

function SpeedTest({ running }: { running: boolean }) {
  const { busy, error, run } = useAction();
  const [result, setResult] = useState<{ tokS: number; tokens: number } | null>(null);

  const test = () => {
    setResult(null);
    void run(async () => {
      const answer: ModelBench = await invoke('model_bench');
      setResult({ tokS: answer.tokS, tokens: answer.completionTokens });
    });
  };

  return (
    <div className="dock-speed">
      <button type="button" className="dock-wide" disabled={!running || busy} onClick={test}>
        {translate(busy ? 'Тестируем…' : 'Тест скорости модели')}
      </button>
      {result && (
        <p className="dock-speed-result">
          {result.tokS.toFixed(1)} {translate('ток/с')} · {result.tokens} {translate('токенов')}
        </p>
      )}
      {error && <p className="error">{error}</p>}
    </div>
  );
}

/** "32K" for 32768 tokens; "—" when the context is not known. */
function contextText(context: number | null): string {
  return context ? `${Math.round(context / 1024)}K` : '—';
}

function Placement({ model }: { model: ModelStatus }) {
  // No offload line in the server's log means no layer went to the GPU.
  const layers = `${model.gpu_layers ?? 0}/${model.total_layers ?? '—'}`;
  return model.full_gpu ? (
    <span className="good">все слои на GPU ({layers})</span>
  ) : (
    <span className="bad">частично: {layers}</span>
  );
}

function Facts({ model }: { model: ModelStatus }) {
  const rows: Array<[string, ReactNode]> = [
    ['Рецепт', model.recipe || '—'],
    ['KV-кэш', model.kv_cache || '—'],
    ['Контекст', contextText(model.context)],
    ['Размещение', <Placement model={model} />],
    ['Устройство', model.device || '—'],
    ['Движок', model.runtime || '—'],
  ];
  return (
    <dl className="model-facts">
      {rows.map(([label, value]) => (
        <div key={label}>
          <dt>{translate(label)}</dt>
          <dd>{value}</dd>
        </div>
      ))}
      {model.runtime_note && <p className="model-note muted small">{model.runtime_note}</p>}
      <div>
        <dt>{translate('Скорость')}</dt>
        <dd>
          {model.tok_s ? `${model.tok_s} tok/s` : translate('не измерена')}
          {!model.verified && <span className="muted"> {translate('· рецепт не замерян')}</span>}
        </dd>
      </div>
      <div>
        <dt>{translate('Рассуждение')}</dt>
        <dd>t=0.3 · top-p=0.9 · max=4096</dd>
      </div>
    </dl>
  );
}

function ModelPanel({ model, onChange }: { model: ModelStatus; onChange: (status: ModelStatus) => void }) {
  const [starting, setStarting] = useState(false);
  const [log, setLog] = useState<string[]>([]);
  const [logShown, setLogShown] = useState(false);
  const [preflight, setPreflight] = useState<PreflightReport | null>(null);

  // The latest status, for a start that fails after a poll replaced it.
  const latest = useRef(model);
  useEffect(() => {
    latest.current = model;
  }, [model]);
  // The error text the problems were last asked for, so that one failure asks once.
  const askedFor = useRef<string | null>(null);

  const askPreflight = async () => {
    try {
      setPreflight(await invoke('preflight_model'));
    } catch {
      setPreflight(null);
    }
  };

  useEffect(() => {
    const error = model.error;
    if (!error) {
      askedFor.current = null;
      return;
    }
    if (error === askedFor.current) return;
    askedFor.current = error;
    void askPreflight();
  }, [model.error]);

  const start = async () => {
    setStarting(true);
    try {
      const status = await invoke('start_model');
      setPreflight(null);
      onChange(status);
    } catch (e) {
      const text = errorText(e);
      askedFor.current = text;
      onChange({ ...latest.current, running: false, error: text });
      await askPreflight();
    } finally {
      setStarting(false);
    }
  };

  // A stop the core confirmed shows at once; a refused one shows nothing and
  // the next poll still finds the model running.
  const stop = () => {
    invoke('stop_model').then(
      () => onChange({ ...latest.current, running: false, error: null }),
      () => {},
    );
  };

  const toggleLog = async () => {
    if (logShown) {
      setLogShown(false);
      return;
    }
    setLogShown(true);
    try {
      setLog(await invoke('model_log', { lines: LOG_LINES }));
    } catch {
      // The block keeps what it showed before.
    }
  };

  return (
    <section className="model-panel">
      <h3>{translate('Модель')}</h3>
      {model.running ? (
        <>
          <Facts model={model} />
          <div className="model-chips">
            <button type="button" className="chip" onClick={stop}>
              {translate('остановить модель')}
            </button>
            <button type="button" className="chip" aria-expanded={logShown} onClick={() => void toggleLog()}>
              {translate(logShown ? 'скрыть журнал' : 'журнал запуска')}
            </button>
          </div>
        </>
      ) : (
        <button type="button" className="dock-wide dock-start" disabled={starting} onClick={() => void start()}>
          {translate(starting ? 'Проверяем и запускаем…' : 'Запустить модель')}
        </button>
      )}
      {model.error && <p className="error">{model.error}</p>}
      {preflight && <PreflightProblems report={preflight} />}
      {logShown && (
        <pre className="model-log">{log.length > 0 ? log.join('\n') : translate('журнал пуст')}</pre>
      )}
    </section>
  );
}

function PreflightProblems({ report }: { report: PreflightReport }) {
  return (
    <section className="preflight">
      <h4>{translate('Что мешает запуску')}</h4>
      <ol>
        {report.problems.map((p, i) => (
          <li key={i}>
            <strong>{p.what}</strong> <span className="muted">{p.why}</span>
            <div>{p.how}</div>
          </li>
        ))}
      </ol>
      <p className="muted small">
        {translate('Папка моделей')}: {report.models_dir}
      </p>
    </section>
  );
}
