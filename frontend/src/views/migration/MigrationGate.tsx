import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { invoke } from '../../core/bridge';
import type { LegacyCategory, LegacyPreferences } from '../../core/commands';
import { formatBytes } from '../../ui/format-bytes';
import { translate } from '../../core/i18n';
import { errorText, useAction } from '../../ui/useAction';
import './MigrationGate.css';

export type { LegacyCategory };

type Phase = 'loading' | 'prompt' | 'error' | 'ready';

// The older single-user page kept its language and font size in the webview's
// storage. This page only reads them, to offer carrying them over.
const LEGACY_LANGUAGE_KEY = 'kelno-lang';
const LEGACY_FONT_SIZE_KEY = 'kelno-font-size';
const LEGACY_LANGUAGES = ['ru', 'en'];
const LEGACY_FONT_SIZES = [13, 14, 15, 16, 18];

const NO_PREFERENCES: Required<LegacyPreferences> = { legacyLanguage: null, legacyFontSize: null };

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function readLegacyPreferences(): Required<LegacyPreferences> {
  const language = stored(LEGACY_LANGUAGE_KEY);
  const fontSize = stored(LEGACY_FONT_SIZE_KEY);
  const size = fontSize === null ? NaN : Number(fontSize);
  return {
    legacyLanguage: language !== null && LEGACY_LANGUAGES.includes(language) ? language : null,
    legacyFontSize: LEGACY_FONT_SIZES.includes(size) ? size : null,
  };
}

// Offered by the page itself when the stored language or font size is usable.
const BROWSER_PREFERENCES: LegacyCategory = {
  id: 'browser-preferences',
  title: 'Настройки интерфейса браузера',
  description:
    'Старые язык и размер шрифта из WebView. Они применятся поверх настроек приложения, если выбраны обе категории.',
  files: 0,
  bytes: 0,
  conflicts: 0,
};

const copyable = (categories: LegacyCategory[]) =>
  new Set(categories.filter((c) => c.conflicts === 0).map((c) => c.id));

/**
 * Stands between sign-in and the workspace: when an older installation left
 * data in the application folder and this account has not decided about it
 * yet, asks which kinds of it to copy into the account, or to go on without.
 * A guest passes at once.
 */
export default function MigrationGate({ guest, children }: { guest: boolean; children: ReactNode }) {
  const [phase, setPhase] = useState<Phase>(guest ? 'ready' : 'loading');
  const [categories, setCategories] = useState<LegacyCategory[]>([]);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const preferences = useRef(NO_PREFERENCES);
  const { busy, error, setError, run } = useAction();
  const headingId = useId();

  // Only the latest check of a mounted gate may change what it shows.
  const latestCheck = useRef(0);

  // Asks the core about the older data. The answer counts only while this is
  // the latest check of a mounted gate.
  const load = useCallback(() => {
    const id = ++latestCheck.current;
    const legacy = readLegacyPreferences();
    return invoke('legacy_migration_preview', legacy)
      .then((preview) => {
        if (id !== latestCheck.current) return;
        if (preview.guest || preview.alreadyDecided || !preview.pending) {
          setPhase('ready');
          return;
        }
        const offered = [...preview.categories, ...(preview.browserPreferences ? [BROWSER_PREFERENCES] : [])];
        preferences.current = legacy;
        setCategories(offered);
        setSelected(copyable(offered));
        setPhase('prompt');
      })
      .catch((e: unknown) => {
        if (id !== latestCheck.current) return;
        setCategories([]);
        setError(errorText(e));
        setPhase('error');
      });
  }, [setError]);

  // A second check shows itself under way, as the first one does from the start.
  const check = () => {
    setError(null);
    setPhase('loading');
    void load();
  };

  useEffect(() => {
    if (guest) return;
    void load();
    const checks = latestCheck;
    return () => {
      checks.current++;
    };
  }, [guest, load]);

  const toggle = (id: string) =>
    setSelected((current) => {
      const next = new Set(current);
      if (!next.delete(id)) next.add(id);
      return next;
    });

  const importSelected = async () => {
    if (busy || selected.size === 0) return;
    const chosen = categories.filter((c) => selected.has(c.id)).map((c) => c.id);
    const legacy =
      phase === 'prompt' && selected.has(BROWSER_PREFERENCES.id) ? preferences.current : NO_PREFERENCES;
    const done = await run(() => invoke('legacy_migration_import', { categoriesSelected: chosen, ...legacy }));
    // A failed import keeps the categories on screen, so the user can check again or skip.
    setPhase(done ? 'ready' : 'error');
  };

  const skip = async () => {
    if (busy) return;
    const done = await run(() => invoke('legacy_migration_skip'));
    if (!done) setCategories([]);
    setPhase(done ? 'ready' : 'error');
  };

  if (guest || phase === 'ready') return <>{children}</>;

  if (phase === 'loading') {
    return (
      <main className="auth-screen">
        <p>{translate('Проверяем старые данные…')}</p>
      </main>
    );
  }

  return (
    <main className="auth-screen migration-screen">
      <section className="migration-card" aria-labelledby={headingId}>
        <div className="brand-mark cp-glitch" data-glitch-text="KELNO">
          KELNO
        </div>
        <h2 id={headingId}>{translate('Перенос старых данных')}</h2>
        <p className="migration-lead">
          {translate('Найдены данные старой версии. Выберите, что перенести в этот аккаунт.')}
        </p>
        <p className="migration-notice">
          {translate(
            'Исходные данные останутся на месте. После импорта legacy-набор будет закреплён за этим аккаунтом и не предложен другим аккаунтам. Общие модели и runtime не переносятся. Уже существующие файлы профиля не перезаписываются.',
          )}
        </p>

        {categories.length > 0 && (
          <fieldset className="migration-categories">
            <legend>{translate('Категории для переноса')}</legend>
            {categories.map((c) => {
              const conflict = c.conflicts > 0;
              return (
                <label key={c.id} className={conflict ? 'migration-category conflict' : 'migration-category'}>
                  <input
                    type="checkbox"
                    checked={selected.has(c.id)}
                    disabled={busy || conflict}
                    onChange={() => toggle(c.id)}
                  />
                  <span className="migration-category-text">
                    <strong>{translate(c.title)}</strong>
                    <span className="migration-category-description">{translate(c.description)}</span>
                    {c.files > 0 && (
                      <small className="muted small">
                        {`${c.files} ${translate('файлов')} · ${formatBytes(c.bytes)}`}
                      </small>
                    )}
                    {conflict && (
                      <small className="migration-conflict small">
                        {translate('Есть совпадения в профиле — категория пропущена без перезаписи.')}
                      </small>
                    )}
                  </span>
                </label>
              );
            })}
          </fieldset>
        )}

        {phase === 'error' && error !== null && (
          <p className="error" role="alert">
            {error}
          </p>
        )}

        <div className="migration-actions">
          {phase === 'error' && (
            <button type="button" disabled={busy} onClick={check}>
              {translate('Повторить проверку')}
            </button>
          )}
          <button type="button" className="secondary" disabled={busy} onClick={() => void skip()}>
            {translate('Продолжить без переноса')}
          </button>
          {phase === 'prompt' && (
            <button
              type="button"
              className="migration-import"
              disabled={busy || selected.size === 0}
              onClick={() => void importSelected()}
            >
              {busy ? translate('Переносим…') : translate('Перенести выбранное')}
            </button>
          )}
        </div>
      </section>
    </main>
  );
}
