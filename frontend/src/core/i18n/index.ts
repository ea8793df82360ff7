// The interface language. Every text is written in Russian and shown through
// translate(); in English the text is looked up in the English dictionary,
// which is a chunk of its own: it is fetched the first time English is chosen
// and kept from then on, so a Russian start never loads it.
// The page always starts in Russian and never stores the language itself: it
// follows the account's settings once somebody is signed in.

export type Language = 'ru' | 'en';

type Listener = (language: Language) => void;
type Dictionary = Readonly<Record<string, string>>;

let current: Language = 'ru';
// The language of the latest switch; it differs from `current` while the
// dictionary it needs is on its way.
let wanted: Language = 'ru';
let english: Dictionary | null = null;
let fetching: Promise<void> | null = null;
const listeners = new Set<Listener>();

/**
 * The text to show for `text` in the current language. Each argument, in
 * order, fills the next "{}" place; arguments beyond the places are ignored
 * and places without an argument stay as they are. A text that the dictionary
 * lacks shows in Russian.
 */
export function translate(text: string, ...args: unknown[]): string {
  let out = current === 'en' && english !== null && Object.hasOwn(english, text) ? english[text] : text;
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

function fetchEnglish(): Promise<void> {
  fetching ??= import('./english')
    .then(
      (module) => {
        english = module.englishDictionary;
      },
      (error: unknown) => {
        // The page stays in Russian; the next switch to English tries again.
        console.error('the English dictionary did not load', error);
      },
    )
    .finally(() => {
      fetching = null;
    });
  return fetching;
}

function apply(language: Language): void {
  if (language === current) return;
  current = language;
  if (typeof document !== 'undefined') document.documentElement.lang = language;
  for (const listener of [...listeners]) listener(language);
}

/**
 * Switches the language, mirrors it in the root element's `lang` and tells
 * every subscriber. English takes effect once its dictionary has arrived
 * (at once after the first time; dictionaryReady() tells when); until then the
 * page stays as it is, and a later switch wins over one still waiting.
 */
export function setLanguage(language: Language): void {
  wanted = language;
  if (language === 'en' && english === null) {
    void fetchEnglish().then(() => {
      if (wanted === 'en' && english !== null) apply('en');
    });
    return;
  }
  apply(language);
}

/**
 * Resolves once no dictionary is on its way (at once when none is), after a
 * switch waiting for it has taken effect.
 */
export function dictionaryReady(): Promise<void> {
  return fetching ?? Promise.resolve();
}

/** Calls `listener` after each change of language; answers the function that stops it. */
export function onLanguageChange(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
