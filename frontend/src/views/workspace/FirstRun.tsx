import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';
import { invoke } from '../../core/bridge';
import { followDownloads } from '../../core/downloadProgress';
import type { DownloadProgress, EngineStatus, ModelPreset } from '../../core/commands';
import { translate } from '../../core/i18n';
import { writeStored } from '../../ui/storage';
import { errorText } from '../../ui/useAction';
import './FirstRun.css';

/** Present once the first-run dialogue was left; never removed. */
export const FIRST_RUN_MARK = 'kelno.first-run.resources.v1';
/** The settings view opens on the section named here. */
export const SETTINGS_SECTION_KEY = 'kelno.settings.section';

const MIB = 1048576;

// The core's answer for a command that this build does not have yet.
const UNAVAILABLE_SUFFIX = 'пока недоступна';

/** The workspace tabs the first run leads to. */
export type FirstRunTab = 'resources' | 'agent' | 'settings';

/**
 * The first run of a machine: when it carries no mark of a finished first run
 * and no model preset is installed, switches to the resources tab and shows
 * the first-run dialogue over it. Leaving the dialogue, whichever way, marks
 * the first run as done.
 */
export default function FirstRun({ onOpenTab }: { onOpenTab: (tab: FirstRunTab) => void }) {
  const [open, setOpen] = useState(false);
  const openTab = useRef(onOpenTab);
  useEffect(() => {
    openTab.current = onOpenTab;
  });

  useEffect(() => {
    let marked: boolean;
    try {
      marked = localStorage.getItem(FIRST_RUN_MARK) !== null;
    } catch {
      // Storage that cannot be read could not keep the mark either.
      return;
    }
    if (marked) return;
    let alive = true;
    invoke('resources_models')
      .then((presets) => {
        if (!alive || presets.some((p) => p.installed)) return;
        openTab.current('resources');
        setOpen(true);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);

  const leave = (tab?: FirstRunTab) => {
    writeStored(FIRST_RUN_MARK, '1');
    setOpen(false);
    if (tab === 'settings') writeStored(SETTINGS_SECTION_KEY, 'engines');
    if (tab) onOpenTab(tab);
  };

  if (!open) return null;
  return (
    <FirstRunDialog
      onClose={() => leave()}
      onOpenAgent={() => leave('agent')}
      onOpenEngines={() => leave('settings')}
    />
  );
}

interface Progress {
  received: number;
  total: number;
  verifying: boolean;
}

const byteCount = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const mib = (bytes: number) => (bytes / MIB).toFixed(0);

export interface FirstRunDialogProps {
  onClose: () => void;
  onOpenAgent: () => void;
  onOpenEngines: () => void;
}

/** Three steps from an empty installation to a first question: the engine, the reference model, the agent. */
export function FirstRunDialog({ onClose, onOpenAgent, onOpenEngines }: FirstRunDialogProps) {
  const [step, setStep] = useState<1 | 2 | 3>(1);
  const [engine, setEngine] = useState<EngineStatus | null>(null);
  const [presets, setPresets] = useState<ModelPreset[]>([]);
  const [downloading, setDownloading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<Progress | null>(null);
  const card = useRef<HTMLDivElement>(null);
  const alive = useRef(true);
  const headingId = useId();

  const reload = useCallback(() => {
    const fail = (e: unknown) => alive.current && setError(errorText(e));
    invoke('resources_models')
      .then((answer) => alive.current && setPresets(answer))
      .catch(fail);
    invoke('engine_status')
      .then((answer) => alive.current && setEngine(answer))
      .catch(fail);
  }, []);

  useEffect(() => {
    alive.current = true;
    reload();
    card.current?.focus();
    const stop = followDownloads((payload: DownloadProgress) => {
      switch (payload.state) {
        case 'downloading':
          setProgress({ received: byteCount(payload.downloaded), total: byteCount(payload.total), verifying: false });
          break;
        case 'verifying':
          setProgress((held) => held && { ...held, verifying: true });
          break;
        case 'done':
          setProgress(null);
          reload();
          break;
      }
    });
    return () => {
      alive.current = false;
      stop();
    };
  }, [reload]);

  const reference = presets.filter((p) => p.reference);
  const installedCount = reference.filter((p) => p.installed).length;
  const toDownload = reference.find((p) => !p.installed);

  const download = async () => {
    if (!toDownload || downloading) return;
    setDownloading(true);
    setError(null);
    setProgress({ received: 0, total: 0, verifying: false });
    try {
      await invoke('download_model', { repo: toDownload.repo, file: toDownload.file });
      if (alive.current) reload();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) {
        setDownloading(false);
        setProgress(null);
      }
    }
  };

  // Tab and Shift+Tab go round the dialogue's own controls.
  const keepFocus = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== 'Tab' || !card.current) return;
    const stops = [...card.current.querySelectorAll<HTMLElement>('button:not(:disabled)')];
    if (stops.length === 0) {
      e.preventDefault();
      return;
    }
    const first = stops[0];
    const last = stops[stops.length - 1];
    const at = document.activeElement;
    if (e.shiftKey && (at === first || at === card.current)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && at === last) {
      e.preventDefault();
      first.focus();
    }
  };

  const stepNames = [translate('Движок'), translate('Модель'), translate('Первый вопрос')];

  return (
    <div className="first-run-backdrop">
      <div
        ref={card}
        className="first-run"
        role="dialog"
        aria-modal="true"
        aria-labelledby={headingId}
        tabIndex={-1}
        onKeyDown={keepFocus}
      >
        <header className="first-run-head">
          <div>
            <h2 id={headingId}>{translate('Первый запуск')}</h2>
            <p className="muted">{translate('Три шага — и можно спрашивать. Всё остальное настроите позже.')}</p>
          </div>
          <button type="button" className="chip" onClick={onClose}>
            {translate('Пропустить')}
          </button>
        </header>

        <ol className="first-run-steps">
          {stepNames.map((name, i) => {
            const number = i + 1;
            const state = number === step ? 'active' : number < step ? 'done' : '';
            return (
              <li key={number} className={state} aria-current={number === step ? 'step' : undefined}>
                <span className="first-run-step-number">{number}</span>
                {name}
              </li>
            );
          })}
        </ol>

        {error !== null &&
          (error.endsWith(UNAVAILABLE_SUFFIX) ? (
            <p className="first-run-unavailable" role="status">
              {error}
            </p>
          ) : (
            <p className="error" role="alert">
              {error}
            </p>
          ))}

        {step === 1 && (
          <section className="first-run-step">
            <h3>{translate('Движок llama.cpp')}</h3>
            <p className="muted">
              {engine === null
                ? translate('Проверяем…')
                : engine.found
                  ? `${translate('Найден')}: ${translate(engine.gpuName) || translate('GPU не определена')}`
                  : translate('Не найден. Откройте «Движки и runtime» и скачайте подходящий вариант.')}
            </p>
            <div className="first-run-actions">
              {engine !== null && !engine.found && (
                <button type="button" onClick={onOpenEngines}>
                  {translate('Открыть движки')}
                </button>
              )}
              <button type="button" className="first-run-primary" disabled={!engine?.found} onClick={() => setStep(2)}>
                {translate('Далее')}
              </button>
            </div>
          </section>
        )}

        {step === 2 && (
          <section className="first-run-step">
            <h3>{translate('Эталонная модель')}</h3>
            <p className="muted">
              {translate(
                'Установлено {} из {}. Начните с Qwen3.6 35B-A3B — она лучше всего подходит для агента.',
                installedCount,
                reference.length,
              )}
            </p>
            {reference.length > 0 && (
              <ul className="first-run-models">
                {reference.map((model) => (
                  <li key={model.id} className={model.installed ? 'done' : ''}>
                    <strong>{model.name}</strong>
                    <span className="muted">{`${model.sizeMb} ${translate('МБ')}`}</span>
                    <span>{model.installed ? translate('установлена') : translate('не установлена')}</span>
                  </li>
                ))}
              </ul>
            )}
            {progress !== null && (
              <div className="first-run-progress">
                <div className="first-run-bar">
                  <div
                    style={{
                      width: `${progress.total > 0 ? Math.min(100, (progress.received / progress.total) * 100) : 0}%`,
                    }}
                  />
                </div>
                <p className="small muted">
                  {progress.verifying
                    ? translate('Проверяем SHA-256…')
                    : `${mib(progress.received)}${progress.total > 0 ? ` / ${mib(progress.total)}` : ''} ${translate('МБ')}`}
                </p>
              </div>
            )}
            <div className="first-run-actions">
              {toDownload && (
                <button type="button" className="first-run-primary" disabled={downloading} onClick={download}>
                  {downloading ? translate('Скачиваем…') : translate('Скачать эталон')}
                </button>
              )}
              <button type="button" disabled={installedCount === 0} onClick={() => setStep(3)}>
                {translate('Далее')}
              </button>
            </div>
          </section>
        )}

        {step === 3 && (
          <section className="first-run-step">
            <h3>{translate('Первый вопрос')}</h3>
            <p className="muted">
              {translate(
                'Откройте агента и опишите задачу обычными словами: «проверь папку проекта» или «объясни этот файл».',
              )}
            </p>
            <div className="first-run-actions">
              <button type="button" className="first-run-primary" onClick={onOpenAgent}>
                {translate('Открыть агента')}
              </button>
              <button type="button" onClick={onClose}>
                {translate('Закрыть')}
              </button>
            </div>
          </section>
        )}
      </div>
    </div>
  );
}
