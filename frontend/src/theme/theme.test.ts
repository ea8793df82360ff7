/// <reference types="node" />
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { applyDesign, applyFontSize, applyInterfaceMode, applyMotion, glitchClass } from '.';

const root = document.documentElement;

afterEach(() => {
  root.removeAttribute('data-design');
  root.removeAttribute('data-mode');
  root.removeAttribute('data-motion');
  root.style.removeProperty('--кегль');
});

describe('root element state', () => {
  it('shows a known design and ignores an empty or unknown one', () => {
    applyDesign('web20');
    expect(root.dataset.design).toBe('web20');
    for (const ignored of ['', 'neon', null, undefined, 42]) {
      applyDesign(ignored);
      expect(root.dataset.design).toBe('web20');
    }
  });

  it.each([
    ['pro', 'pro'],
    ['novice', 'novice'],
    ['PRO', 'novice'],
    ['', 'novice'],
    [undefined, 'novice'],
  ])('interface mode %j sets data-mode %j', (mode, shown) => {
    applyInterfaceMode(mode);
    expect(root.dataset.mode).toBe(shown);
  });

  it('writes motion and the font-size variable', () => {
    applyMotion(false);
    expect(root.dataset.motion).toBe('off');
    applyMotion(true);
    expect(root.dataset.motion).toBe('on');
    applyFontSize(18);
    expect(root.style.getPropertyValue('--кегль')).toBe('18px');
  });
});

describe('glitchClass', () => {
  it.each([
    ['cyberpunk', true, 'hard', 'glitch-hard'],
    ['cyberpunk', true, 'subtle', 'glitch-subtle'],
    ['cyberpunk', true, 'none', ''],
    ['cyberpunk', true, null, ''],
    ['cyberpunk', false, 'aggressive', ''],
    ['systemshock', true, 'hard', ''],
    ['web20', true, 'normal', ''],
    ['dark', true, 'hard', ''],
  ] as const)('%s, motion %s, level %j → %j', (design, motion, level, expected) => {
    expect(glitchClass(design, motion, level)).toBe(expected);
  });
});

describe('style sheets', () => {
  // Read from disk: the test runner hands style sheets to modules as empty text.
  const folder = join(import.meta.dirname, '..');
  const sheets = readdirSync(folder, { recursive: true, encoding: 'utf8' })
    .filter((file) => file.endsWith('.css'))
    .map((file) => [file, readFileSync(join(folder, file), 'utf8')] as const);

  it('load fonts and images only from the application itself', () => {
    expect(sheets.map(([file]) => file)).toContain('global.css');
    const outside = sheets.flatMap(([file, css]) =>
      [...css.matchAll(/(?:@import\s+|url\()\s*['"]?((?:[a-z][\w+.-]*:)?\/\/[^'")\s;]*)/gi)].map(
        (m) => `${file}: ${m[1]}`,
      ),
    );
    expect(outside).toEqual([]);
  });
});
