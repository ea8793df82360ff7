// The smaller pieces of the workspace frame: the loading screen, the header,
// the footer, the error banner and the transient messages.

import { translate } from '../../core/i18n';
import { findTab, type TabKey } from './tabs';

/** Shown instead of the workspace until the model's first status has arrived. */
export function LoadingScreen() {
  return (
    <main className="workspace-loading">
      <p>{translate('Поднимаем интерфейс…')}</p>
    </main>
  );
}

export interface HeaderProps {
  tab: TabKey;
  interfaceMode: string;
  modelRunning: boolean;
  onOpenLibrary: () => void;
  onOpenPalette: () => void;
  onOpenGuides: () => void;
}

export function Header({ tab, interfaceMode, modelRunning, onOpenLibrary, onOpenPalette, onOpenGuides }: HeaderProps) {
  const entry = findTab(tab);
  const paletteTitle = `${translate('Быстрый переход')} (Ctrl+K)`;
  return (
    <header className="app-header">
      <div className="app-header-title">
        <span className="app-header-brand">KELNO</span>
        <span className="app-header-slash" aria-hidden="true">
          /
        </span>
        <span className="app-header-tab">{entry ? translate(entry.label) : ''}</span>
        {interfaceMode !== 'pro' && entry && <span className="app-header-hint">{translate(entry.hint)}</span>}
      </div>
      <div className="app-header-actions">
        <button
          type="button"
          className={`header-model ${modelRunning ? 'on' : 'off'}`}
          title={translate(
            modelRunning ? 'Модель работает — открыть библиотеку' : 'Модель остановлена — выбрать и запустить',
          )}
          onClick={onOpenLibrary}
        >
          <span className="header-model-dot" aria-hidden="true" />
          <span className="header-model-label">
            {translate(modelRunning ? 'Модель работает' : 'Модель остановлена')}
          </span>
        </button>
        <button type="button" className="header-palette" title={paletteTitle} onClick={onOpenPalette}>
          <span aria-hidden="true">⌕</span>
          <span className="header-palette-label">{translate('Перейти')}</span>
          <kbd>Ctrl K</kbd>
        </button>
        <button
          type="button"
          className="header-help"
          title={translate('Открыть гайды')}
          aria-label={translate('Открыть гайды')}
          onClick={onOpenGuides}
        >
          ?
        </button>
      </div>
    </header>
  );
}

export function Footer({ tab, version }: { tab: TabKey; version: string | null }) {
  const conversation = tab === 'chat' || tab === 'agent';
  return (
    <footer className="app-footer">
      {conversation && (
        <>
          <span>
            <kbd>Enter</kbd> отправить
          </span>
          <span>
            <kbd>Esc</kbd> остановить
          </span>
        </>
      )}
      <span>
        <kbd>Ctrl K</kbd> {translate('переход')}
      </span>
      <span className="app-footer-note">{translate('всё считается на этой машине, облако выключено')}</span>
      {version !== null && <span className="app-footer-version">v{version}</span>}
    </footer>
  );
}

export function ErrorBanner({ text, onClose }: { text: string; onClose: () => void }) {
  return (
    <div className="app-error-banner" role="alert">
      <span>
        {translate('Ошибка:')} {text}
      </span>
      <button type="button" aria-label={translate('Скрыть сообщение')} onClick={onClose}>
        ×
      </button>
    </div>
  );
}

export function Toast({ text }: { text: string }) {
  return (
    <div className="app-toast" role="status">
      <strong>{translate('Готово')}</strong>
      <span>{text}</span>
    </div>
  );
}

export function ListeningIndicator() {
  return (
    <div className="app-listening" role="status">
      ● слушаю…
    </div>
  );
}
