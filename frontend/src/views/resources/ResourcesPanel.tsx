import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { invoke, listen } from '../../core/bridge';
import type { EngineStatus, ModelPreset } from '../../core/commands';
import { downloadSettled, followDownloads } from '../../core/downloadProgress';
import { translate } from '../../core/i18n';
import { openExternal } from '../../ui/open-external';
import { errorText } from '../../ui/useAction';
import { chooseGgufFile } from './chooseGgufFile';
import './ResourcesPanel.css';

export interface ResourcesPanelProps {
  onOpenLibrary: () => void;
  onOpenBrowser: () => void;
  onOpenAgent: () => void;
  onOpenEngines: () => void;
}

const PYTHON_DOWNLOAD_URL = 'https://www.python.org/downloads/windows/';
const BROWSE_EXTENSION_URL = 'https://chromewebstore.google.com/search/OpenCode%20Browse';

const MIB = 1048576;

/** What a progress bar is about: a file name from the core, or one of the panel's own words. */
type ProgressLabel = { file: string } | { word: 'модель' | 'библиотеки CUDA' | 'проверяем SHA-256' };

interface Progress {
  label: ProgressLabel;
  received: number;
  total: number;
}

/** The busy key: a model's id while it downloads, "import" or "cuda"; null when idle. */
type Busy = string | null;

const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

function labelOf(file: unknown, word: 'модель' | 'библиотеки CUDA'): ProgressLabel {
  return typeof file === 'string' ? { file } : { word };
}

/** The payload of "engine://progress" while the CUDA libraries download. */
interface EngineProgress {
  state?: unknown;
  файл?: unknown;
  скачано?: unknown;
  всего?: unknown;
}

/**
 * The first-run page: a three-step quick start, the recommended models with
 * one-click download, the import of a GGUF file, the engine and the graphics
 * card, and where to get Python and the browser extension.
 */
export default function ResourcesPanel({ onOpenLibrary, onOpenBrowser, onOpenAgent, onOpenEngines }: ResourcesPanelProps) {
  const [models, setModels] = useState<ModelPreset[] | null>(null);
  const [engine, setEngine] = useState<EngineStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [progress, setProgress] = useState<Progress | null>(null);
  const alive = useRef(true);

  // Both answers are shown together; when either fails, neither is replaced.
  const load = useCallback(
    () =>
      Promise.all([invoke('resources_models'), invoke('engine_status')]).then(
        ([list, status]) => {
          if (!alive.current) return;
          setModels(list);
          setEngine(status);
        },
        (e: unknown) => {
          if (alive.current) setError(errorText(e));
        },
      ),
    [],
  );

  useEffect(() => {
    alive.current = true;
    void load();

    const stopDownloads = followDownloads((report) => {
      switch (report.state) {
        case 'downloading':
          setProgress({
            label: labelOf((report as { file?: unknown }).file, 'модель'),
            received: count(report.downloaded),
            total: count(report.total),
          });
          break;
        case 'verifying':
          setProgress((held) => held && { ...held, label: { word: 'проверяем SHA-256' } });
          break;
        case 'done':
          setProgress(null);
          void load();
          break;
      }
    });

    let stopEngine: (() => void) | null = null;
    listen<EngineProgress>('engine://progress', ({ payload }) => {
      if (payload?.state === 'Качаем') {
        setProgress({
          label: labelOf(payload.файл, 'библиотеки CUDA'),
          received: count(payload.скачано),
          total: count(payload.всего),
        });
      } else if (payload?.state === 'Готово') {
        setProgress(null);
        void load();
      }
    })
      .then((unlisten) => {
        if (alive.current) stopEngine = unlisten;
        else unlisten();
      })
      .catch(() => {});

    return () => {
      alive.current = false;
      stopDownloads();
      stopEngine?.();
    };
  }, [load]);

  /** Runs one of the panel's actions under its busy key; only one runs at a time. */
  const act = async (key: string, action: () => Promise<void>, clearProgress: boolean) => {
    if (busy !== null) return;
    setBusy(key);
    setError(null);
    try {
      await action();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) {
        setBusy(null);
        if (clearProgress) setProgress(null);
      }
    }
  };

  const download = (model: ModelPreset) =>
    act(
      model.id,
      async () => {
        try {
          await invoke('download_model', { repo: model.repo, file: model.file });
        } finally {
          downloadSettled();
        }
        if (alive.current) await load();
      },
      true,
    );

  const importGguf = () =>
    act(
      'import',
      async () => {
        const path = await chooseGgufFile();
        if (typeof path !== 'string') return;
        await invoke('model_import', { path });
        if (alive.current) await load();
      },
      false,
    );

  const downloadCuda = () =>
    act(
      'cuda',
      async () => {
        const status = await invoke('engine_download_cuda');
        if (alive.current) setEngine(status);
      },
      true,
    );

  const reference = (models ?? []).filter((m) => m.reference);
  const installedReference = reference.filter((m) => m.installed).length;
  const nextReference = reference.find((m) => !m.installed);
  const engineDone = engine?.found === true;
  const referenceDone = installedReference > 0;

  return (
    <section className="panel resources-panel">
      <h2>{translate('Ресурсы')}</h2>
      <p className="muted">
        {translate(
          'Всё, что нужно для первого запуска, — без поиска репозиториев и версий. Модели и документы скачиваются в те же папки, что и вручную.',
        )}
      </p>
      {error !== null && (
        <p className="error" role="alert">
          {error}
        </p>
      )}

      <section className="resources-block">
        <h3>{translate('Быстрый старт')}</h3>
        <p className="muted">{translate('Три шага до первого ответа. Всё остальное можно настроить позже.')}</p>
        <ol className="resources-steps">
          <li className={engineDone ? 'done' : undefined}>
            <strong>
              1. {translate('Движок')}
              {engineDone && ' ✓'}
            </strong>
            <span className="muted">
              {engine === null
                ? translate('проверяем…')
                : engine.found
                  ? translate('llama.cpp найден')
                  : translate('не найден: Настройки → Движки и runtime')}
            </span>
            {engine !== null && !engine.found && (
              <button type="button" onClick={onOpenEngines}>
                {translate('Открыть движки')}
              </button>
            )}
          </li>
          <li className={referenceDone ? 'done' : undefined}>
            <strong>
              2. {translate('Эталонная модель')}
              {referenceDone && ' ✓'}
            </strong>
            <span className="muted">
              {reference.length === 0
                ? translate('список ещё не загружен')
                : translate('установлено {} из {}', installedReference, reference.length)}
            </span>
            {nextReference && (
              <button
                type="button"
                className="resources-primary"
                disabled={busy !== null}
                onClick={() => download(nextReference)}
              >
                {busy === nextReference.id ? translate('Скачиваем…') : translate('Скачать эталон')}
              </button>
            )}
          </li>
          <li>
            <strong>3. {translate('Первый вопрос')}</strong>
            <span className="muted">{translate('откройте агента и опишите задачу обычными словами')}</span>
          </li>
        </ol>
        <div className="resources-actions">
          <button type="button" className="resources-primary" onClick={onOpenAgent}>
            {translate('Открыть агента')}
          </button>
          <button type="button" onClick={onOpenLibrary}>
            {translate('Библиотека моделей')}
          </button>
        </div>
      </section>

      <section className="resources-block">
        <h3>{translate('Модели')}</h3>
        <p className="muted">{translate('Выберите по объёму VRAM. Q4_K_M — обычный баланс качества и памяти.')}</p>
        <p className="muted">
          {translate(
            'Эталонные семейства Kelno: Qwen3.6, Gemma 4 и Qwen3-Coder. На них рассчитаны промпты, лимиты и проверки; остальные модели поддерживаются, но эталон — эти три.',
          )}
        </p>
        <div className="resources-actions">
          <button type="button" disabled={busy !== null} onClick={importGguf}>
            {busy === 'import' ? translate('Импортируем…') : translate('Импортировать GGUF')}
          </button>
          <button type="button" onClick={onOpenLibrary}>
            {translate('Библиотека')}
          </button>
        </div>
        <p className="small muted">
          {translate(
            'Если Hugging Face недоступен, скачайте GGUF на другой машине и импортируйте файл сюда: имя файла должно совпадать с эталонным, чтобы применился готовый профиль.',
          )}
        </p>
        <ul className="resources-models">
          {(models ?? []).map((model) => (
            <ModelCard
              key={model.id}
              model={model}
              busy={busy}
              onDownload={() => download(model)}
            />
          ))}
        </ul>
      </section>

      <section className="resources-block">
        <h3>{translate('Движок и GPU')}</h3>
        <EngineLines engine={engine} busy={busy} onDownloadCuda={downloadCuda} />
      </section>

      <section className="resources-block">
        <h3>{translate('Python и Chrome')}</h3>
        <p className="muted">
          {translate(
            'Kelno не включает Python и расширение Chrome: поставьте их отдельно, если нужны скрипты и браузер.',
          )}
        </p>
        <div className="resources-actions">
          <button type="button" onClick={() => void openExternal(PYTHON_DOWNLOAD_URL)}>
            {translate('Скачать Python')}
          </button>
          <button type="button" onClick={() => void openExternal(BROWSE_EXTENSION_URL)}>
            {translate('Расширение OpenCode Browse')}
          </button>
          <button type="button" onClick={onOpenBrowser}>
            {translate('Проверить браузер')}
          </button>
        </div>
      </section>

      {progress !== null && <ProgressLine progress={progress} />}
    </section>
  );
}

function ModelCard({ model, busy, onDownload }: { model: ModelPreset; busy: Busy; onDownload: () => void }) {
  const classes = ['resources-model'];
  if (model.installed) classes.push('installed');
  if (model.reference) classes.push('reference');
  let footer = `${model.minVramGb}+ ${translate('ГБ VRAM')}`;
  if (model.context > 0) footer += ` · ${Math.round(model.context / 1024)}K`;
  if (model.reference && model.nCpuMoe > 0) footer += ` · MoE ${model.nCpuMoe}→CPU`;
  return (
    <li className={classes.join(' ')} data-model={model.id}>
      <div className="resources-model-head">
        <strong>{model.name}</strong>
        <span className="muted">{`${model.sizeMb} ${translate('МБ')}`}</span>
      </div>
      {model.reference && (
        <p className="resources-model-reference">
          <span className="resources-badge">{translate('эталон Kelno')}</span>{' '}
          <span className="small">{`${model.family} · ${translate(model.role)}`}</span>
        </p>
      )}
      <p className="resources-model-description">{translate(model.description)}</p>
      <div className="resources-model-foot">
        <span className="small muted">{footer}</span>
        {model.installed ? (
          <span className="resources-installed">{translate('установлена')}</span>
        ) : (
          <button type="button" disabled={busy !== null} onClick={onDownload}>
            {busy === model.id ? translate('Скачиваем…') : translate('Скачать')}
          </button>
        )}
      </div>
    </li>
  );
}

function EngineLines({
  engine,
  busy,
  onDownloadCuda,
}: {
  engine: EngineStatus | null;
  busy: Busy;
  onDownloadCuda: () => void;
}) {
  let gpu: ReactNode;
  switch (engine?.gpuVendor) {
    case 'nvidia':
      gpu =
        engine.cudaNeeded && !engine.cudaPresent ? (
          <div className="resources-actions">
            <button type="button" className="resources-primary" disabled={busy !== null} onClick={onDownloadCuda}>
              {busy === 'cuda' ? translate('Скачиваем CUDA…') : translate('Скачать библиотеки CUDA')}
            </button>
          </div>
        ) : (
          <p className="muted">
            {engine.cudaPresent
              ? translate('Библиотеки CUDA уже установлены.')
              : translate('CUDA не требуется: NVIDIA не найдена.')}
          </p>
        );
      break;
    case 'amd':
    case 'intel':
      gpu = (
        <p className="muted">
          {engine.vulkanPresent
            ? translate('Vulkan runtime устанавливается в Настройках → Runtime.')
            : translate('Vulkan loader не найден: обновите драйвер AMD/Intel.')}
        </p>
      );
      break;
    default:
      gpu = <p className="muted">{translate('GPU не найдена: модель работает на процессоре.')}</p>;
  }
  // The core's name for a machine without a detected GPU is Russian text, so
  // the name goes through the dictionary as well.
  return (
    <>
      <p className="resources-engine">
        {engine === null
          ? translate('Проверяем движок…')
          : `${translate(engine.gpuName) || translate('видеокарта не найдена')} · ${
              engine.found ? translate('движок на месте') : translate('движок не найден')
            }`}
      </p>
      {gpu}
    </>
  );
}

function ProgressLine({ progress }: { progress: Progress }) {
  const { label, received, total } = progress;
  const percent = total > 0 ? Math.min(100, (received / total) * 100) : 0;
  const shownLabel = 'file' in label ? label.file : translate(label.word);
  const amount = `${(received / MIB).toFixed(0)}${total > 0 ? ` / ${(total / MIB).toFixed(0)}` : ''}`;
  return (
    <div className="resources-progress">
      <div
        className="resources-bar"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(percent)}
      >
        <div style={{ width: `${percent}%` }} />
      </div>
      <p className="small">{`${translate('Загружаем')} ${shownLabel}: ${amount} ${translate('МБ')}`}</p>
    </div>
  );
}
