import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../../core/bridge';
import type { DownloadProgress, FitEstimate, ModelStatus, RepoFile, SearchModelRow } from '../../core/commands';
import { downloadSettled, followDownloads } from '../../core/downloadProgress';
import { translate } from '../../core/i18n';
import { formatGb } from '../../ui/model-format';
import { errorText } from '../../ui/useAction';
import { fileName, fitSizes, formatDownloads } from './repoFiles';
import QuantGuide from './QuantGuide';
import './ModelDownload.css';

export interface ModelDownloadProps {
  model: ModelStatus;
  onOpenLibrary: () => void;
}

const DEFAULT_REPO = 'unsloth/Qwen3.5-9B-GGUF';
const SEARCH_DELAY_MS = 350;
const NOTHING_FOUND =
  'по этому слову моделей не нашлось. Проверь написание или укажи репозиторий целиком.';

type Phase =
  | { kind: 'idle' }
  | { kind: 'looking' }
  | { kind: 'downloading'; downloaded: number; total: number; mib: number }
  | { kind: 'verifying'; size: number }
  | { kind: 'done'; path: string }
  | { kind: 'error'; message: string };

const IDLE: Phase = { kind: 'idle' };

const numberOr0 = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/** The phase a report of the core's download puts the view in. */
function phaseOf(progress: DownloadProgress): Phase {
  switch (progress.state) {
    case 'looking':
      return { kind: 'looking' };
    case 'downloading':
      return {
        kind: 'downloading',
        downloaded: numberOr0(progress.downloaded),
        total: numberOr0(progress.total),
        mib: numberOr0(progress.mib_per_s),
      };
    case 'verifying':
      return { kind: 'verifying', size: numberOr0(progress.size) };
    case 'done':
      return { kind: 'done', path: typeof progress.path === 'string' ? progress.path : '' };
    default:
      return IDLE;
  }
}

/** The fit estimates of one file list, by path. */
interface FitTable {
  files: RepoFile[];
  byPath: Map<string, FitEstimate>;
}

const FIT_BADGE: Record<string, string> = { full: 'влезет полностью', partial: 'частично' };
const FIT_CARD: Record<string, string> = {
  full: 'Поместится полностью в VRAM',
  partial: 'Поместится частично: часть слоёв уйдёт на CPU',
};

/**
 * Finds a GGUF repository on the model hub as the user types, lists its GGUF
 * files with whether each fits this machine, and downloads one into the
 * models folder with live progress and cancel. The progress of any download
 * of the core shows here, also of one started elsewhere.
 */
export default function ModelDownload({ model, onOpenLibrary }: ModelDownloadProps) {
  const [repo, setRepo] = useState(DEFAULT_REPO);
  const [hints, setHints] = useState<SearchModelRow[] | null>(null);
  const [searching, setSearching] = useState(false);
  const [files, setFiles] = useState<RepoFile[] | null>(null);
  const [fit, setFit] = useState<FitTable | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [phase, setPhase] = useState<Phase>(IDLE);
  const [cancelling, setCancelling] = useState(false);
  const [hosts, setHosts] = useState<string[] | null>(null);
  const [folder, setFolder] = useState<string | null>(null);
  const alive = useRef(true);
  const searchTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    alive.current = true;
    invoke('download_hosts')
      .then((answer) => alive.current && setHosts(answer))
      .catch(() => {});
    invoke('models_directory')
      .then((answer) => alive.current && setFolder(answer))
      .catch(() => {});
    const stop = followDownloads((progress) => setPhase(phaseOf(progress)));
    return () => {
      alive.current = false;
      stop();
      if (searchTimer.current !== null) clearTimeout(searchTimer.current);
    };
  }, []);

  // Every new file list is estimated once; an answer for an older list is dropped.
  useEffect(() => {
    if (!files || files.length === 0) return;
    let current = true;
    invoke('model_fit_batch', { sizes: fitSizes(files) })
      .then((answer) => {
        if (!current) return;
        const byPath = new Map<string, FitEstimate>();
        files.forEach((file, i) => {
          if (answer[i]) byPath.set(file.path, answer[i]);
        });
        setFit({ files, byPath });
      })
      .catch(() => {});
    return () => {
      current = false;
    };
  }, [files]);

  const changeRepo = useCallback((value: string) => {
    setRepo(value);
    setFiles(null);
    setSelected(null);
    setPhase((held) => (held.kind === 'error' ? IDLE : held));
    if (searchTimer.current !== null) clearTimeout(searchTimer.current);
    searchTimer.current = null;
    const query = value.trim();
    if (query.length < 2) {
      setHints(null);
      setSearching(false);
      return;
    }
    setSearching(true);
    const timer = setTimeout(() => {
      searchTimer.current = null;
      invoke('search_models', { query })
        .then((answer) => alive.current && setHints(answer))
        .catch(() => alive.current && setHints([]))
        .finally(() => {
          // A newer search waits on its timer: this one does not end the waiting.
          if (alive.current && searchTimer.current === null) setSearching(false);
        });
    }, SEARCH_DELAY_MS);
    searchTimer.current = timer;
  }, []);

  const chooseHint = useCallback(
    (hintRepo: string) => {
      changeRepo(hintRepo);
      setHints(null);
    },
    [changeRepo],
  );

  const listFiles = async () => {
    setPhase({ kind: 'looking' });
    try {
      const answer = await invoke('repo_files', { repo });
      if (!alive.current) return;
      const gguf = answer.filter((file) => file.path.endsWith('.gguf'));
      setFiles(gguf);
      setSelected((held) => (held !== null && gguf.some((file) => file.path === held) ? held : null));
      setPhase(IDLE);
    } catch (e) {
      if (!alive.current) return;
      setFiles(null);
      setSelected(null);
      setPhase({ kind: 'error', message: errorText(e) });
    }
  };

  const download = async () => {
    if (selected === null || !files?.some((file) => file.path === selected)) {
      setPhase({
        kind: 'error',
        message: translate(
          'Выбранного файла нет в текущем списке. Нажмите «показать файлы» и выберите файл заново.',
        ),
      });
      return;
    }
    setPhase({ kind: 'looking' });
    setCancelling(false);
    try {
      await invoke('download_model', { repo, file: selected });
    } catch (e) {
      const message = errorText(e);
      if (alive.current) setPhase(/отмен/i.test(message) ? IDLE : { kind: 'error', message });
    } finally {
      downloadSettled();
      if (alive.current) setCancelling(false);
    }
  };

  const cancel = async () => {
    setCancelling(true);
    try {
      await invoke('cancel_download');
    } catch (e) {
      if (!alive.current) return;
      setCancelling(false);
      setPhase({ kind: 'error', message: errorText(e) });
    }
  };

  const fitTable = fit && fit.files === files ? fit.byPath : null;
  const selectedFit = selected !== null ? fitTable?.get(selected) : undefined;
  const busy = phase.kind === 'looking' || phase.kind === 'downloading';

  return (
    <section className="panel model-download">
      <h2>{translate('Скачать модель')}</h2>
      <p className="muted">
        {translate('Уже скачанные модели запускаются в разделе')}{' '}
        <button type="button" className="link" onClick={onOpenLibrary}>
          {translate('Библиотека')}
        </button>
        .
      </p>
      {folder !== null && (
        <p className="muted small" title={folder}>
          {translate('Модели сохраняются в')}: {folder}
        </p>
      )}
      <p className="model-download-note">
        {model.running
          ? `Сейчас работает «${model.recipe ?? ''}». Скачивание новой модели ничего не сломает, но запускать её придётся заново.`
          : translate(
              'Под текущий профиль нужен квант из списка. Показан размер файла, а не скорость: она станет известна после сверки сводки.',
            )}
      </p>

      <QuantGuide />

      <div className="model-download-repo">
        <label>
          <span>{translate('Репозиторий')}</span>
          <input
            value={repo}
            placeholder={translate('начни набирать: gemma, qwen, llama…')}
            onChange={(event) => changeRepo(event.target.value)}
            spellCheck={false}
          />
        </label>
        <button type="button" disabled={phase.kind === 'looking' || repo.trim() === ''} onClick={listFiles}>
          {translate('показать файлы')}
        </button>
      </div>

      <Hints hints={hints} searching={searching} onChoose={chooseHint} />

      {files && files.length > 0 && (
        <FileList files={files} fit={fitTable} selected={selected} onSelect={setSelected} />
      )}

      <PhaseLine phase={phase} cancelling={cancelling} onCancel={cancel} />

      {selected !== null && (
        <div className="model-download-selected">
          <p>
            {translate('Выбран')}: <b>{fileName(selected)}</b>
          </p>
          {selectedFit && (
            <p className={`model-download-fit fit-${selectedFit.status}`}>
              {translate(FIT_CARD[selectedFit.status] ?? 'Не поместится даже с частичной выгрузкой')}{' '}
              {selectedFit.reason}
            </p>
          )}
          <button type="button" className="model-download-start" disabled={busy} onClick={download}>
            {translate('Скачать')}
          </button>
        </div>
      )}

      {hosts !== null && (
        <details className="model-download-hosts">
          <summary>{translate('если не скачивается: нужны разрешённые домены')}</summary>
          <ul>
            {hosts.map((host) => (
              <li key={host}>{host}</li>
            ))}
          </ul>
        </details>
      )}
    </section>
  );
}

interface HintsProps {
  hints: SearchModelRow[] | null;
  searching: boolean;
  onChoose: (repo: string) => void;
}

const Hints = memo(function Hints({ hints, searching, onChoose }: HintsProps) {
  return (
    <>
      {hints && hints.length > 0 && (
        <ul className="model-download-hints">
          {hints.map((hint) => (
            <li key={hint.repo}>
              <button type="button" onClick={() => onChoose(hint.repo)}>
                <span className="hint-family">{hint.family}</span>
                <span className="hint-repo">{hint.repo}</span>
                <span className="hint-downloads">{formatDownloads(hint.downloads)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {searching && <p className="model-download-status">{translate('ищем…')}</p>}
      {!searching && hints?.length === 0 && <p className="model-download-status">{translate(NOTHING_FOUND)}</p>}
    </>
  );
});

interface FileListProps {
  files: RepoFile[];
  fit: Map<string, FitEstimate> | null;
  selected: string | null;
  onSelect: (path: string) => void;
}

const FileList = memo(function FileList({ files, fit, selected, onSelect }: FileListProps) {
  return (
    <div className="model-download-files">
      <p className="muted small">
        {translate(
          'Проверка «полностью / частично / не влезет» считается по размеру файла и памяти карты. Контекст и KV-кэш добавляют расход.',
        )}
      </p>
      <ul>
        {files.map((file) => (
          <FileRow
            key={file.path}
            file={file}
            estimate={fit?.get(file.path)}
            chosen={file.path === selected}
            onSelect={onSelect}
          />
        ))}
      </ul>
    </div>
  );
});

interface FileRowProps {
  file: RepoFile;
  estimate: FitEstimate | undefined;
  chosen: boolean;
  onSelect: (path: string) => void;
}

const FileRow = memo(function FileRow({ file, estimate, chosen, onSelect }: FileRowProps) {
  return (
    <li>
      <button
        type="button"
        aria-pressed={chosen}
        className={chosen ? 'active' : undefined}
        onClick={() => onSelect(file.path)}
      >
        <span className="file-name">{fileName(file.path)}</span>
        {chosen && <span className="file-chosen">{translate('выбрано')}</span>}
        {estimate && (
          <span className={`fit-badge fit-${estimate.status}`}>
            {translate(FIT_BADGE[estimate.status] ?? 'не влезет')}
          </span>
        )}
        <span className="file-size">{formatGb(file.size)}</span>
      </button>
    </li>
  );
});

interface PhaseLineProps {
  phase: Phase;
  cancelling: boolean;
  onCancel: () => void;
}

function PhaseLine({ phase, cancelling, onCancel }: PhaseLineProps) {
  switch (phase.kind) {
    case 'downloading': {
      const share = phase.total > 0 ? Math.min(1, phase.downloaded / phase.total) : 0;
      return (
        <div className="model-download-progress">
          <div
            className="model-download-bar"
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={Math.round(share * 100)}
          >
            <div style={{ width: `${share * 100}%` }} />
          </div>
          <p>
            {formatGb(phase.downloaded)} из {formatGb(phase.total)}, {phase.mib.toFixed(1)} МБ/с
          </p>
          <button type="button" disabled={cancelling} onClick={onCancel}>
            {cancelling ? translate('Отменяем…') : translate('отменить')}
          </button>
        </div>
      );
    }
    case 'verifying':
      return <p className="model-download-phase">Проверяем сводку файла, {formatGb(phase.size)}…</p>;
    case 'done':
      return <p className="model-download-phase done">Готово: {phase.path}</p>;
    case 'error':
      return (
        <p className="error" role="alert">
          {phase.message}
        </p>
      );
    default:
      return null;
  }
}
