import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { invoke } from '../../core/bridge';
import type { ModelConfig, ModelEntry } from '../../core/commands';
import { followDownloads } from '../../core/downloadProgress';
import { translate } from '../../core/i18n';
import { errorText } from '../../ui/useAction';
import FamilyCard, { type CardActions } from './FamilyCard';
import ModelConfigDialog from './ModelConfigDialog';
import { groupFamilies } from './families';
import './ModelLibrary.css';

const SAVED_NOTE =
  'Настройки модели сохранены. Контекст и параметры запуска применятся после перезапуска модели.';

/**
 * The local library of GGUF files, one card per model family with its
 * quantisation variants: add a file by path, choose the active model, record
 * a file's SHA-256, measure a model, delete a file, and edit a model's launch
 * and sampling settings. A finished download anywhere refreshes the list.
 */
export default function ModelLibrary() {
  const [entries, setEntries] = useState<ModelEntry[] | null>(null);
  const [folder, setFolder] = useState<string | null>(null);
  const [path, setPath] = useState('');
  const [adding, setAdding] = useState(false);
  const [hashing, setHashing] = useState<string | null>(null);
  const [probing, setProbing] = useState<string | null>(null);
  const [probeMessage, setProbeMessage] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [dialog, setDialog] = useState<ModelConfig | null>(null);
  const [dialogBusy, setDialogBusy] = useState(false);
  const [dialogError, setDialogError] = useState<string | null>(null);
  const [savedNote, setSavedNote] = useState<string | null>(null);
  const alive = useRef(true);

  const guarded = useCallback(<T,>(apply: (value: T) => void) => {
    return (value: T) => {
      if (alive.current) apply(value);
    };
  }, []);

  const readList = useCallback(
    () => invoke('models_list').then(guarded(setEntries)),
    [guarded],
  );

  // The list and the folder; "Обновить" first clears the error line.
  const load = useCallback(() => {
    readList().catch(guarded((e: unknown) => setError(errorText(e))));
    invoke('models_directory')
      .then(guarded(setFolder))
      .catch(() => {});
  }, [readList, guarded]);

  const refresh = () => {
    setError(null);
    load();
  };

  useEffect(() => {
    alive.current = true;
    load();
    const stop = followDownloads((progress) => {
      if (progress.state === 'done') readList().catch(guarded((e: unknown) => setError(errorText(e))));
    });
    return () => {
      alive.current = false;
      stop();
    };
  }, [load, readList, guarded]);

  // A command whose answer is the new list; its failure goes to the error line.
  const replaceList = useCallback(
    async (command: () => Promise<ModelEntry[]>) => {
      setError(null);
      try {
        const answer = await command();
        if (alive.current) setEntries(answer);
        return true;
      } catch (e) {
        if (alive.current) setError(errorText(e));
        return false;
      }
    },
    [],
  );

  const reveal = () => {
    setError(null);
    invoke('models_reveal').catch(guarded((e: unknown) => setError(errorText(e))));
  };

  const add = async () => {
    const trimmed = path.trim();
    if (trimmed === '') return;
    setAdding(true);
    if (await replaceList(() => invoke('model_add', { path: trimmed }))) setPath('');
    if (alive.current) setAdding(false);
  };

  // The cards' actions keep one identity, so that a card that did not change is not drawn again.
  const actions = useMemo<CardActions>(
    () => ({
      choose: (name) => void replaceList(() => invoke('model_set_active', { name })),
      hash: async (name) => {
        setHashing(name);
        setError(null);
        try {
          await invoke('model_hash', { name });
          await readList();
        } catch (e) {
          if (alive.current) setError(errorText(e));
        }
        if (alive.current) setHashing(null);
      },
      probe: async (name) => {
        setProbing(name);
        setError(null);
        setProbeMessage(null);
        try {
          const result = await invoke('model_probe', { name });
          if (alive.current) {
            setProbeMessage(
              `${name}: ${result.tokS.toFixed(1)} ${translate('ток/с')}, ${translate('контекст')} ${result.context}`,
            );
          }
          await readList();
        } catch (e) {
          if (alive.current) setError(errorText(e));
        }
        if (alive.current) setProbing(null);
      },
      configure: async (name) => {
        setDialogError(null);
        setSavedNote(null);
        setDialogBusy(true);
        try {
          const config = await invoke('model_config_get', { name });
          if (alive.current) setDialog({ ...config, name });
        } catch (e) {
          if (alive.current) setDialogError(errorText(e));
        }
        if (alive.current) setDialogBusy(false);
      },
      askDelete: (name) => setConfirming(name),
      dropDelete: () => setConfirming(null),
      remove: async (name) => {
        await replaceList(() => invoke('model_delete', { name }));
        if (!alive.current) return;
        setConfirming(null);
        setProbeMessage(null);
      },
    }),
    [replaceList, readList],
  );

  const saveConfig = async (config: ModelConfig) => {
    setDialogBusy(true);
    setDialogError(null);
    try {
      await invoke('model_config_save', { config });
      if (!alive.current) return;
      setDialog(null);
      setSavedNote(translate(SAVED_NOTE));
    } catch (e) {
      if (alive.current) setDialogError(errorText(e));
    }
    if (alive.current) setDialogBusy(false);
  };

  const resetConfig = async (name: string) => {
    setDialogBusy(true);
    setDialogError(null);
    try {
      const config = await invoke('model_config_reset', { name });
      if (alive.current) setDialog({ ...config, name });
    } catch (e) {
      if (alive.current) setDialogError(errorText(e));
    }
    if (alive.current) setDialogBusy(false);
  };

  const families = useMemo(() => (entries ? groupFamilies(entries) : []), [entries]);

  return (
    <section className="panel model-library">
      <header className="model-library-head">
        <div>
          <h2>{translate('Модели')}</h2>
          <p className="muted">{translate('Локальная библиотека GGUF')}</p>
          {folder !== null && (
            <p className="muted small model-library-folder" title={folder}>
              {translate('Папка моделей')}: {folder}
            </p>
          )}
        </div>
        <div className="model-library-tools">
          <button type="button" onClick={refresh}>
            {translate('Обновить')}
          </button>
          <button type="button" onClick={reveal}>
            {translate('Открыть папку')}
          </button>
        </div>
      </header>

      <form
        className="model-library-add"
        onSubmit={(event) => {
          event.preventDefault();
          void add();
        }}
      >
        <input
          value={path}
          aria-label={translate('Полный путь к файлу .gguf')}
          placeholder={translate('Полный путь к файлу .gguf')}
          disabled={adding}
          onChange={(event) => setPath(event.target.value)}
          spellCheck={false}
        />
        <button type="submit" disabled={adding || path.trim() === ''}>
          {adding ? translate('Добавляем…') : translate('Добавить')}
        </button>
      </form>

      {error !== null && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      {probeMessage !== null && <p className="model-library-note">{probeMessage}</p>}
      {savedNote !== null && <p className="model-library-note">{savedNote}</p>}

      {entries === null ? (
        error === null && <p className="muted">{translate('Сканируем папку моделей…')}</p>
      ) : entries.length === 0 ? (
        <p className="muted">{translate('GGUF-моделей пока нет')}</p>
      ) : (
        <ul className="model-families">
          {families.map((group) => (
            <FamilyCard
              key={group.family}
              group={group}
              hashing={hashing}
              probing={probing}
              confirming={confirming === group.shown.name}
              dialogBusy={dialogBusy}
              actions={actions}
            />
          ))}
        </ul>
      )}

      {dialog !== null && (
        <ModelConfigDialog
          config={dialog}
          onChange={(patch) => setDialog((held) => held && { ...held, ...patch })}
          busy={dialogBusy}
          error={dialogError}
          onSave={saveConfig}
          onReset={resetConfig}
          onClose={() => setDialog(null)}
        />
      )}
    </section>
  );
}
