/// <reference types="node" />
import { readdirSync, readFileSync } from 'node:fs';
import { join, sep } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { applyDesign, applyFontSize, applyInterfaceMode, applyMotion, designs, glitchClass } from '.';

const root = document.documentElement;

afterEach(() => {
  root.removeAttribute('data-design');
  root.removeAttribute('data-mode');
  root.removeAttribute('data-motion');
  root.style.removeProperty('--font-size');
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
    expect(root.style.getPropertyValue('--font-size')).toBe('18px');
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
  const folder = join(import.meta.dirname, '../..');
  const sheets = readdirSync(folder, { recursive: true, encoding: 'utf8' })
    .filter((file) => file.endsWith('.css'))
    .map((file) => [file.split(sep).join('/'), readFileSync(join(folder, file), 'utf8')] as const);
  const designSheets = sheets.filter(([file]) => file.startsWith('core/theme/designs/'));
  const withoutComments = (css: string) => css.replace(/\/\*[\s\S]*?\*\//g, '');

  it('load fonts and images only from the application itself', () => {
    expect(sheets.map(([file]) => file)).toContain('core/theme/global.css');
    const outside = sheets.flatMap(([file, css]) =>
      [...css.matchAll(/(?:@import\s+|url\()\s*['"]?((?:[a-z][\w+.-]*:)?\/\/[^'")\s;]*)/gi)].map(
        (m) => `${file}: ${m[1]}`,
      ),
    );
    expect(outside).toEqual([]);
  });

  it('have one sheet for each design the settings offer, and the global sheet loads each', () => {
    const global = sheets.find(([file]) => file === 'core/theme/global.css')![1];
    const files = designSheets.map(([file]) => file.slice('core/theme/designs/'.length, -'.css'.length)).sort();
    expect(files).toEqual(designs.map((d) => d.id).sort());
    const loaded = [...global.matchAll(/@import\s+'\.\/designs\/([\w-]+)\.css'/g)].map((m) => m[1]).sort();
    expect(loaded).toEqual(files);
  });

  it('give every design the same tokens and nothing else', () => {
    const tokens = designSheets.map(([file, css]) => {
      const body = withoutComments(css);
      const declarations = [...body.matchAll(/[{;]\s*([-\w]+)\s*:/g)].map((m) => m[1]);
      const notTokens = declarations.filter((name) => !name.startsWith('--'));
      return { file, names: new Set(declarations.filter((name) => name.startsWith('--'))), notTokens };
    });
    expect(tokens.flatMap(({ file, notTokens }) => notTokens.map((name) => `${file}: ${name}`))).toEqual([]);
    const all = new Set(tokens.flatMap(({ names }) => [...names]));
    const missing = tokens.flatMap(({ file, names }) =>
      [...all].filter((name) => !names.has(name)).map((name) => `${file} lacks ${name}`),
    );
    expect(missing).toEqual([]);
  });

  it('read only tokens that some sheet sets', () => {
    const css = sheets.map(([, text]) => withoutComments(text)).join('\n');
    const declared = new Set([...css.matchAll(/(--[-\w]+)\s*:/g)].map((m) => m[1]));
    const read = new Set([...css.matchAll(/var\(\s*(--[-\w]+)/g)].map((m) => m[1]));
    expect([...read].filter((name) => !declared.has(name)).sort()).toEqual([]);
  });

  it('leave the choice of design to the design sheets: views never select on it', () => {
    const selecting = sheets
      .filter(([file]) => file.startsWith('views/'))
      .filter(([, css]) => /data-design/.test(withoutComments(css)))
      .map(([file]) => file);
    expect(selecting).toEqual([]);
  });
});
