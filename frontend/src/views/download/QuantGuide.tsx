import { memo } from 'react';
import { translate } from '../../core/i18n';

// Quantisation names stand as they are; what each is for is translated.
const ROWS: ReadonlyArray<readonly [string, string]> = [
  ['Q4_K_M', 'Баланс качества и размера. Универсальный выбор: 8B ≈ 5 ГБ, 14B ≈ 9 ГБ, 32B ≈ 20 ГБ.'],
  ['Q5_K_M', 'Качество выше, места на 15–20% больше. Для 12–16 ГБ VRAM.'],
  ['Q8_0', 'Почти без потерь, но примерно вдвое больше Q4. Для 24 ГБ+ или CPU.'],
  ['Q3_K_S / Q3_K_M', 'Для 8–12 ГБ VRAM. Арифметика и длинные ответы заметно страдают.'],
  ['IQ2 / IQ3', 'Крайняя экономия. Качество падает сильнее — только если иначе не влезает.'],
  ['F16 / BF16', 'Для квантования и тестов. Для повседневного запуска слишком тяжёлые.'],
];

/** Which quantisation to choose: a folding table of the usual ones. */
export default memo(function QuantGuide() {
  return (
    <details className="quant-guide">
      <summary>
        {translate('Какой квант выбрать')} <span className="muted">{translate('размер и назначение')}</span>
      </summary>
      <p className="muted small">
        {translate(
          'Ориентиры для 8B, 14B и 32B. Точный размер зависит от модели; контекст и KV-кэш занимают VRAM отдельно.',
        )}
      </p>
      <table>
        <thead>
          <tr>
            <th>{translate('Квант')}</th>
            <th>{translate('Когда выбирать')}</th>
          </tr>
        </thead>
        <tbody>
          {ROWS.map(([quant, when]) => (
            <tr key={quant}>
              <td>{quant}</td>
              <td>{translate(when)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <p className="muted small">
        {translate(
          'Пример: для 8B на 8 ГБ VRAM берите Q3_K_M или Q4_K_M с контекстом 8–16K; для 14B на 12 ГБ — Q4_K_M и контекст до 8K.',
        )}
      </p>
    </details>
  );
});
