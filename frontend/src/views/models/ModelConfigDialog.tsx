import { useEffect, useId, useRef } from 'react';
import type { ModelConfig } from '../../core/commands';
import { translate } from '../../core/i18n';

type NumberKey =
  | 'context'
  | 'gpuLayers'
  | 'threads'
  | 'batchThreads'
  | 'nCpuMoe'
  | 'batch'
  | 'ubatch'
  | 'temperature'
  | 'topK'
  | 'topP'
  | 'repeatPenalty'
  | 'maxTokens';

interface NumberField {
  key: NumberKey;
  label: string;
  min: number;
  max: number;
  step?: number;
  placeholder: string;
  /** The placeholder is a word to translate rather than a number. */
  wordy?: boolean;
}

const LAUNCH_FIELDS: NumberField[] = [
  { key: 'context', label: 'Контекст', min: 256, max: 4194304, placeholder: 'авто', wordy: true },
  { key: 'gpuLayers', label: 'Слоёв на GPU', min: 0, max: 999, placeholder: '99' },
  { key: 'threads', label: 'Потоков CPU', min: 1, max: 256, placeholder: 'авто', wordy: true },
  { key: 'batchThreads', label: 'Потоков batch', min: 1, max: 256, placeholder: 'авто', wordy: true },
  { key: 'nCpuMoe', label: 'Экспертов MoE на CPU', min: 0, max: 1024, placeholder: 'авто', wordy: true },
  { key: 'batch', label: 'Batch', min: 32, max: 8192, placeholder: '2048' },
  { key: 'ubatch', label: 'Physical batch', min: 8, max: 8192, placeholder: '512' },
];

const SAMPLING_FIELDS: NumberField[] = [
  { key: 'temperature', label: 'Temperature', min: 0, max: 2, step: 0.05, placeholder: 'из каталога', wordy: true },
  { key: 'topK', label: 'Top K', min: 1, max: 200, placeholder: 'из каталога', wordy: true },
  { key: 'topP', label: 'Top P', min: 0, max: 1, step: 0.01, placeholder: 'из каталога', wordy: true },
  { key: 'repeatPenalty', label: 'Repeat penalty', min: 1, max: 2, step: 0.01, placeholder: 'из каталога', wordy: true },
  { key: 'maxTokens', label: 'Лимит ответа, токенов', min: 1, max: 65536, placeholder: '4096' },
];

const KV_CACHE_TYPES = ['f16', 'bf16', 'q8_0', 'q5_0', 'q5_1', 'q4_0', 'q4_1'];
const CONTEXT_CHOICES = [8192, 16384, 32768, 65536, 131072, 262144, 1048576];

const contextLabel = (value: number) => (value === 1048576 ? '1M' : `${value / 1024}K`);

interface ModelConfigDialogProps {
  config: ModelConfig;
  busy: boolean;
  error: string | null;
  onChange: (patch: Partial<ModelConfig>) => void;
  onSave: (config: ModelConfig) => void;
  onReset: (name: string) => void;
  /** Drops the edits. */
  onClose: () => void;
}

/** The launch and sampling settings of one model, edited in place and sent only on saving. */
export default function ModelConfigDialog({ config, busy, error, onChange, onSave, onReset, onClose }: ModelConfigDialogProps) {
  const headingId = useId();
  const card = useRef<HTMLDivElement>(null);
  useEffect(() => card.current?.focus(), []);

  const numberInput = (field: NumberField) => (
    <label key={field.key}>
      <span>{translate(field.label)}</span>
      <input
        type="number"
        min={field.min}
        max={field.max}
        step={field.step}
        placeholder={field.wordy ? translate(field.placeholder) : field.placeholder}
        value={config[field.key] ?? ''}
        onChange={(event) => {
          const text = event.target.value;
          onChange({ [field.key]: text === '' ? null : Number(text) });
        }}
      />
    </label>
  );

  return (
    <div className="model-config-overlay">
      <div
        className="model-config"
        role="dialog"
        aria-modal="true"
        aria-labelledby={headingId}
        tabIndex={-1}
        ref={card}
      >
        <div className="model-config-head">
          <div>
            <h2 id={headingId}>{translate('Настройки модели')}</h2>
            <p className="model-config-name">{config.name}</p>
          </div>
          <button type="button" className="model-config-close" aria-label="×" onClick={onClose}>
            ×
          </button>
        </div>

        <fieldset>
          <legend>{translate('Промпт')}</legend>
          <textarea
            rows={4}
            value={config.systemPrompt}
            placeholder={translate('Системный промпт для этой модели')}
            aria-label={translate('Промпт')}
            onChange={(event) => onChange({ systemPrompt: event.target.value })}
          />
        </fieldset>

        <fieldset>
          <legend>{translate('Контекст и производительность')}</legend>
          <div className="model-config-grid">
            {LAUNCH_FIELDS.map(numberInput)}
            <label>
              <span>{translate('Flash Attention')}</span>
              <select
                value={config.flashAttn === null ? '' : String(config.flashAttn)}
                onChange={(event) => {
                  const value = event.target.value;
                  onChange({ flashAttn: value === '' ? null : value === 'true' });
                }}
              >
                <option value="">{translate('авто')}</option>
                <option value="true">{translate('включено')}</option>
                <option value="false">{translate('выключено')}</option>
              </select>
            </label>
            <label>
              <span>{translate('KV-кэш')}</span>
              <select
                value={config.kvCache ?? ''}
                onChange={(event) => onChange({ kvCache: event.target.value === '' ? null : event.target.value })}
              >
                <option value="">{translate('из рецепта')}</option>
                {KV_CACHE_TYPES.map((type) => (
                  <option key={type} value={type}>
                    {type}
                  </option>
                ))}
              </select>
            </label>
          </div>
          <div className="model-config-contexts">
            <button
              type="button"
              className={config.context === null ? 'chip active' : 'chip'}
              onClick={() => onChange({ context: null })}
            >
              {translate('авто')}
            </button>
            {CONTEXT_CHOICES.map((value) => (
              <button
                key={value}
                type="button"
                className={config.context === value ? 'chip active' : 'chip'}
                onClick={() => onChange({ context: value })}
              >
                {contextLabel(value)}
              </button>
            ))}
          </div>
          <p className="muted small">
            {translate(
              'Не ставьте контекст больше, чем модель обучена держать: лишнее съест VRAM и ухудшит ответы. Контекст и параметры запуска применятся после перезапуска модели.',
            )}
          </p>
        </fieldset>

        <fieldset>
          <legend>{translate('Генерация')}</legend>
          <div className="model-config-grid">{SAMPLING_FIELDS.map(numberInput)}</div>
        </fieldset>

        {error !== null && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        <div className="model-config-actions">
          <button type="button" className="model-config-save" disabled={busy} onClick={() => onSave(config)}>
            {translate('Сохранить настройки')}
          </button>
          <button type="button" disabled={busy} onClick={() => onReset(config.name)}>
            {translate('Сбросить')}
          </button>
          <button type="button" onClick={onClose}>
            {translate('Отмена')}
          </button>
        </div>
      </div>
    </div>
  );
}
