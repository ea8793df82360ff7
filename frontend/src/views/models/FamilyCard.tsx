import { memo } from 'react';
import { translate } from '../../core/i18n';
import { formatGb, quantLabel } from '../../ui/model-format';
import type { ModelFamily } from './families';

/** What a card can ask of the library, by file name; one object for every card. */
export interface CardActions {
  choose: (name: string) => void;
  hash: (name: string) => void;
  probe: (name: string) => void;
  configure: (name: string) => void;
  askDelete: (name: string) => void;
  dropDelete: () => void;
  remove: (name: string) => void;
}

interface FamilyCardProps {
  group: ModelFamily;
  /** The file whose SHA-256 is being computed, if any. */
  hashing: string | null;
  /** The file being measured, if any. */
  probing: string | null;
  /** The shown variant awaits the second click of "Удалить". */
  confirming: boolean;
  dialogBusy: boolean;
  actions: CardActions;
}

/** One model family: its variants, the shown one's file and what can be done with it. */
export default memo(function FamilyCard({ group, hashing, probing, confirming, dialogBusy, actions }: FamilyCardProps) {
  const { family, entries, shown } = group;
  const outside = translate('вне каталога');
  return (
    <li className="model-family">
      <div className="model-family-head">
        <div className="model-family-title">
          <b>{family}</b>
          <span className="muted small">
            {entries.length} {translate('вариантов квантования')}
          </span>
        </div>
        <select
          className="model-family-variant"
          value={shown.name}
          aria-label={family}
          onChange={(event) => actions.choose(event.target.value)}
        >
          {entries.map((entry) => (
            <option key={entry.name} value={entry.name}>
              {quantLabel(entry.name)} · {formatGb(entry.sizeBytes)}
              {entry.supported ? '' : ` · ${outside}`}
            </option>
          ))}
        </select>
      </div>
      <p className="model-family-path" title={shown.path}>
        {shown.path}
      </p>
      <div className="model-family-foot">
        <div className="model-family-facts small">
          <span>
            {formatGb(shown.sizeBytes)} ·{' '}
            {shown.supported ? translate('рецепт найден') : translate('вне каталога, параметры профиля')}
          </span>
          <span className={shown.digestVerified && shown.sha256 ? 'digest' : 'digest muted'}>
            {shown.digestVerified && shown.sha256
              ? `SHA-256: ${shown.sha256.slice(0, 16)}…`
              : translate('SHA-256 не записан')}
          </span>
        </div>
        <div className="model-family-actions">
          {!shown.digestVerified && (
            <button type="button" disabled={hashing !== null} onClick={() => actions.hash(shown.name)}>
              {hashing === shown.name ? translate('Считаем…') : translate('Посчитать SHA-256')}
            </button>
          )}
          <button type="button" disabled={probing !== null} onClick={() => actions.probe(shown.name)}>
            {probing === shown.name ? translate('Проверяем…') : translate('Проверить')}
          </button>
          <button type="button" disabled={dialogBusy} onClick={() => actions.configure(shown.name)}>
            {translate('Настроить')}
          </button>
          <button
            type="button"
            className={shown.active ? 'model-select on' : 'model-select'}
            disabled={shown.active}
            onClick={() => actions.choose(shown.name)}
          >
            {shown.active ? translate('выбрана') : translate('выбрать')}
          </button>
          {confirming ? (
            <>
              <button type="button" className="danger" onClick={() => actions.remove(shown.name)}>
                {translate('Удалить модель полностью?')}
              </button>
              <button type="button" onClick={actions.dropDelete}>
                {translate('Отмена')}
              </button>
            </>
          ) : (
            <button type="button" onClick={() => actions.askDelete(shown.name)}>
              {translate('Удалить')}
            </button>
          )}
        </div>
      </div>
    </li>
  );
});
