import { useEffect, useEffectEvent, useRef, useState } from 'react';
import { translate } from '../../core/i18n';
import './BuildSplash.css';

const STEPS = ['Проверяем профиль', 'Ищем локальный runtime', 'Проверяем модель', 'Собираем интерфейс', 'Готово'];
const SKIP_KEYS = new Set(['Enter', ' ', 'Escape']);

function prefersReducedMotion(): boolean {
  try {
    return window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
  } catch {
    return false;
  }
}

/** The welcome animation: a short staged "build" log; any click or Enter, Space or Escape skips it. */
export default function BuildSplash({ onDone }: { onDone: () => void }) {
  const [step, setStep] = useState(0);
  const [leaving, setLeaving] = useState(false);
  const layer = useRef<HTMLDivElement>(null);
  const finish = useRef<() => void>(() => {});
  // The animation runs once per mount; a new onDone does not restart it.
  const done = useEffectEvent(onDone);

  useEffect(() => {
    const total = prefersReducedMotion() ? 900 : 2400;
    const interval = Math.max(180, Math.floor((total - 400) / STEPS.length));
    const timers: ReturnType<typeof setTimeout>[] = [];
    let over = false;
    finish.current = () => {
      if (over) return;
      over = true;
      timers.forEach(clearTimeout);
      window.removeEventListener('keydown', onKey);
      done();
    };
    function onKey(event: KeyboardEvent) {
      if (!SKIP_KEYS.has(event.key)) return;
      event.preventDefault();
      finish.current();
    }

    for (let i = 1; i < STEPS.length; i++) timers.push(setTimeout(() => setStep(i), i * interval));
    timers.push(setTimeout(() => setLeaving(true), Math.max(0, total - 300)));
    timers.push(setTimeout(() => finish.current(), total));
    window.addEventListener('keydown', onKey);
    layer.current?.focus();
    return () => {
      over = true;
      timers.forEach(clearTimeout);
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  const progress = Math.round(((step + 1) / STEPS.length) * 100);
  return (
    <div
      ref={layer}
      className={leaving ? 'build-splash leaving' : 'build-splash'}
      role="button"
      tabIndex={0}
      aria-label={translate('Подготовка Kelno')}
      onClick={() => finish.current()}
    >
      <div className="build-card">
        <div className="build-head">
          <span className="build-mark">KELNO</span>
          <span className="build-tag">{translate('локальная сборка')}</span>
        </div>
        <ol className="build-log" role="status" aria-live="polite">
          {STEPS.map((text, i) => {
            const state = i < step ? 'done' : i === step ? 'current' : 'pending';
            const sign = state === 'done' ? '✓' : state === 'current' ? '›' : '·';
            return (
              <li key={text} className={`build-line build-line-${state}`}>
                <span className="build-sign" aria-hidden="true">
                  {sign}
                </span>
                {translate(text)}
              </li>
            );
          })}
        </ol>
        <div className="build-progress">
          <div style={{ width: `${progress}%` }} />
        </div>
        <p className="build-skip">{translate('нажмите, чтобы пропустить')}</p>
      </div>
    </div>
  );
}
