import { describe, expect, it } from 'vitest';
import { englishDictionary } from './english';

// Every source file of the page, as text (tests excluded).
const sources = import.meta.glob<string>(['../../**/*.{ts,tsx}', '!../../**/*.test.{ts,tsx}'], {
  query: '?raw',
  import: 'default',
  eager: true,
});

// translate('…') and translate("…") with a literal first argument.
const CALL = /\btranslate\(\s*(['"])((?:\\.|(?!\1).)*)\1/g;

function literal(quote: string, body: string): string {
  return JSON.parse(`"${quote === "'" ? body.replace(/\\'/g, "'").replace(/"/g, '\\"') : body}"`) as string;
}

describe('English dictionary coverage', () => {
  it('has an entry for every Russian text the page translates', () => {
    const missing = new Set<string>();
    for (const [file, text] of Object.entries(sources)) {
      for (const [, quote, body] of text.matchAll(CALL)) {
        const key = literal(quote, body);
        if (/[а-яё]/i.test(key) && !Object.hasOwn(englishDictionary, key)) missing.add(`${file}: ${key}`);
      }
    }
    // The scan must see the page's sources, or it would pass on nothing.
    expect(Object.keys(sources)).toContain('../../App.tsx');
    expect([...missing]).toEqual([]);
  });
});
