// The interface language: Russian texts, translated through the English
// dictionary when the language is English.

export type Language = 'ru' | 'en';

type Listener = (language: Language) => void;

let current: Language = 'ru';
const listeners = new Set<Listener>();

const englishDictionary: Record<string, string> = {};

/** The text in the current language; "{}" places are filled from `args` in order. */
export function translate(text: string, ...args: unknown[]): string {
  let out = current === 'en' ? (englishDictionary[text] ?? text) : text;
  for (const arg of args) {
    const at = out.indexOf('{}');
    if (at < 0) break;
    out = out.slice(0, at) + String(arg) + out.slice(at + 2);
  }
  return out;
}

export function getLanguage(): Language {
  return current;
}

export function setLanguage(language: Language): void {
  if (language === current) return;
  current = language;
  if (typeof document !== 'undefined') document.documentElement.lang = language;
  for (const listener of [...listeners]) listener(language);
}

/** Calls `listener` after each change of language; answers the function that stops it. */
export function onLanguageChange(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
