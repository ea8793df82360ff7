import { translate } from '../../core/i18n';

const SUGGESTIONS = ['Чем ты можешь помочь?', 'Как выбрать модель и контекст?', 'Составь план на день'] as const;

interface WelcomeProps {
  running: boolean;
  recipe: string | null;
  onSuggest: (text: string) => void;
  onOpenGuides?: () => void;
  onOpenModels?: () => void;
}

/** What an empty conversation shows: the model's state and a few first questions. */
export function Welcome({ running, recipe, onSuggest, onOpenGuides, onOpenModels }: WelcomeProps) {
  return (
    <div className="chat-welcome">
      <span className="chat-welcome-mark" aria-hidden="true">
        ▤
      </span>
      <h3>{translate('С чего начать')}</h3>
      <p className="muted">
        {running
          ? `${translate('Модель готова:')} ${recipe ?? '—'}.`
          : translate('Модель ещё не запущена. Запустите её в панели модели справа или откройте быстрый переход по Ctrl+K.')}
      </p>
      <div className="chat-welcome-actions">
        {SUGGESTIONS.map((text) => (
          <button key={text} type="button" className="chip" onClick={() => onSuggest(translate(text))}>
            {translate(text)}
          </button>
        ))}
        {onOpenGuides && (
          <button type="button" className="chip" onClick={onOpenGuides}>
            {translate('Открыть гайды')}
          </button>
        )}
        {!running && onOpenModels && (
          <button type="button" className="chip" onClick={onOpenModels}>
            {translate('Выбрать модель')}
          </button>
        )}
      </div>
      <p className="muted small">{translate('Нажмите подсказку, чтобы подставить её в поле ввода.')}</p>
    </div>
  );
}
