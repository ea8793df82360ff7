// The interface language. Every text is written in Russian and shown through
// translate(); in English the text is looked up in the English dictionary.
// The page always starts in Russian and never stores the language itself: the
// workspace sets it from the account's settings.

import { englishDictionary } from './english';

export type Language = 'ru' | 'en';

type Listener = (language: Language) => void;

let current: Language = 'ru';
const listeners = new Set<Listener>();

/**
 * The text to show for `text` in the current language. Each argument, in
 * order, fills the next "{}" place; arguments beyond the places are ignored
 * and places without an argument stay as they are. A text that the dictionary
 * lacks shows in Russian.
 */
export function translate(text: string, ...args: unknown[]): string {
  let out =
    current === 'en' && Object.hasOwn(englishDictionary, text) ? englishDictionary[text] : text;
  // The search goes on after each inserted argument, so an argument that
  // itself contains "{}" is shown as it is and never takes a later argument.
  let from = 0;
  for (const arg of args) {
    const at = out.indexOf('{}', from);
    if (at < 0) break;
    const value = String(arg);
    out = out.slice(0, at) + value + out.slice(at + 2);
    from = at + value.length;
  }
  return out;
}

export function getLanguage(): Language {
  return current;
}

/** Switches the language, mirrors it in the root element's `lang` and tells every subscriber. */
export function setLanguage(language: Language): void {
  if (language === current) return;
  current = language;
  if (typeof document !== 'undefined') document.documentElement.lang = language;
  for (const listener of [...listeners]) listener(language);
}

/** Calls `listener` after each change of language; answers the function that stops it. */
export function onLanguageChange(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export { englishDictionary };
