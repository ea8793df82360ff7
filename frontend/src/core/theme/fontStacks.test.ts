import { afterEach, describe, expect, it } from 'vitest';
import { FONT_FAMILIES_KEY, fitFontStacks, fitStack, splitStack } from './fontStacks';

const root = document.documentElement;

describe('font stacks', () => {
  it.each([
    ["-apple-system, BlinkMacSystemFont, 'SF Pro Text', sans-serif", ['-apple-system', 'BlinkMacSystemFont', "'SF Pro Text'", 'sans-serif']],
    ['"Odd, Name" ,serif', ['"Odd, Name"', 'serif']],
    ["'it''s', x", ["'it''s'", 'x']],
    ['  monospace  ', ['monospace']],
    ['', []],
  ])('splits %j', (stack, names) => {
    expect(splitStack(stack)).toEqual(names);
  });

  const missing = new Set(['-apple-system', 'BlinkMacSystemFont', "'SF Pro Text'", "'Segoe UI'"]);
  const present = (name: string) => !missing.has(name);

  it.each([
    ["-apple-system, BlinkMacSystemFont, 'SF Pro Text', 'Segoe UI', sans-serif", 'sans-serif'],
    ["'Rajdhani', -apple-system, BlinkMacSystemFont, sans-serif", "'Rajdhani', sans-serif"],
    ["'Segoe UI', system-ui, sans-serif", 'system-ui, sans-serif'],
    ["'Share Tech Mono', ui-monospace, monospace", "'Share Tech Mono', ui-monospace, monospace"],
    // Nothing would be left: the stack stays as written.
    ["'Segoe UI', -apple-system", "'Segoe UI', -apple-system"],
  ])('fits %j to %j', (stack, fitted) => {
    expect(fitStack(stack, present)).toBe(fitted);
  });
});

describe('fitting the root', () => {
  const sheet = document.createElement('style');
  sheet.textContent = `
    :root[data-design='one'] { --font-mono: Gone, Here, sans-serif; --font-body: Gone, serif; }
    :root[data-design='two'] { --font-mono: Here, monospace; --font-display: Gone, Also, cursive; }`;
  document.head.append(sheet);

  afterEach(() => {
    localStorage.clear();
    root.removeAttribute('data-design');
    root.removeAttribute('style');
  });

  it('drops the families the kept answers call missing, and follows a change of design', () => {
    localStorage.setItem(FONT_FAMILIES_KEY, JSON.stringify({ Gone: false, Here: true, Also: true }));
    root.dataset.design = 'one';
    fitFontStacks();
    expect(root.style.getPropertyValue('--font-mono')).toBe('Here, sans-serif');
    expect(root.style.getPropertyValue('--font-body')).toBe('serif');

    root.dataset.design = 'two';
    fitFontStacks();
    expect(root.style.getPropertyValue('--font-mono')).toBe('');
    expect(root.style.getPropertyValue('--font-body')).toBe('');
    expect(root.style.getPropertyValue('--font-display')).toBe('Also, cursive');
  });

  it.each([
    ['nothing kept', null],
    ['unreadable answers', '{not json'],
    ['answers of the wrong shape', JSON.stringify({ Gone: 'no', Here: 0 })],
  ])('keeps the stacks as written with %s and no way to measure', (_, stored) => {
    if (stored !== null) localStorage.setItem(FONT_FAMILIES_KEY, stored);
    root.dataset.design = 'one';
    fitFontStacks();
    expect(root.getAttribute('style') ?? '').toBe('');
  });
});
