import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import BuildSplash from './BuildSplash';

const STEPS = ['Проверяем профиль', 'Ищем локальный runtime', 'Проверяем модель', 'Собираем интерфейс', 'Готово'];

function setReducedMotion(reduce: boolean) {
  window.matchMedia = vi.fn((query: string) => ({
    matches: reduce && query === '(prefers-reduced-motion: reduce)',
    media: query,
  })) as any;
}

const layer = () => document.querySelector('.build-splash') as HTMLElement;
const currentStep = () =>
  [...document.querySelectorAll('.build-line')].findIndex((l) => l.classList.contains('build-line-current'));

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete (window as any).matchMedia;
});

describe('BuildSplash timing', () => {
  it.each([
    ['normal motion', false, 400, 2100, 2400],
    ['reduced motion', true, 180, 600, 900],
  ])('%s (reduced: %s): steps %i ms apart, leaving at %i ms, done at %i ms', (_name, reduce, interval, leaveAt, total) => {
    setReducedMotion(reduce);
    const onDone = vi.fn();
    render(<BuildSplash onDone={onDone} />);

    // Just before and at every moment something should change.
    const moments = [...STEPS.map((_, i) => i * interval), leaveAt, total].flatMap((t) => [t - 1, t]).filter((t) => t >= 0);
    let now = 0;
    for (const t of [...new Set(moments)].sort((a, b) => a - b)) {
      act(() => vi.advanceTimersByTime(t - now));
      now = t;
      const step = Math.min(STEPS.length - 1, Math.floor(t / interval));
      const lines = [...document.querySelectorAll('.build-line')];
      expect(lines.map((l) => l.className), `at ${t} ms`).toEqual(
        STEPS.map((_, i) => `build-line build-line-${i < step ? 'done' : i === step ? 'current' : 'pending'}`),
      );
      expect(lines.map((l) => l.textContent)).toEqual(
        STEPS.map((text, i) => (i < step ? '✓' : i === step ? '›' : '·') + text),
      );
      expect((document.querySelector('.build-progress > div') as HTMLElement).style.width).toBe(`${(step + 1) * 20}%`);
      expect(layer().classList.contains('leaving'), `at ${t} ms`).toBe(t >= leaveAt);
      expect(onDone).toHaveBeenCalledTimes(t >= total ? 1 : 0);
    }
    act(() => vi.advanceTimersByTime(5000));
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it('shows its card, a focusable layer for assistive technology and the skip line', () => {
    render(<BuildSplash onDone={() => {}} />);
    const splash = screen.getByRole('button', { name: 'Подготовка Kelno' });
    expect(splash).toBe(layer());
    expect(splash.tabIndex).toBe(0);
    expect(splash.querySelector('.build-card .build-head .build-mark')?.textContent).toBe('KELNO');
    expect(splash.querySelector('.build-head .build-tag')?.textContent).toBe('локальная сборка');
    expect(screen.getByRole('status').className).toBe('build-log');
    expect(splash.querySelector('.build-skip')?.textContent).toBe('нажмите, чтобы пропустить');
  });
});

describe('BuildSplash skipping', () => {
  it.each([
    ['Enter', true],
    [' ', true],
    ['Escape', true],
    ['a', false],
    ['Tab', false],
    ['ArrowDown', false],
  ])('the key %j ends it at once: %s', (key, ends) => {
    const onDone = vi.fn();
    render(<BuildSplash onDone={onDone} />);
    act(() => vi.advanceTimersByTime(500));
    fireEvent.keyDown(window, { key });
    expect(onDone).toHaveBeenCalledTimes(ends ? 1 : 0);
    // A skipped animation has no timer left to call back again.
    act(() => vi.advanceTimersByTime(5000));
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it('a click anywhere ends it once, and later keys do nothing more', () => {
    const onDone = vi.fn();
    render(<BuildSplash onDone={onDone} />);
    fireEvent.click(document.querySelector('.build-card')!);
    fireEvent.keyDown(window, { key: 'Escape' });
    act(() => vi.advanceTimersByTime(5000));
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(currentStep()).toBe(0);
  });
});
