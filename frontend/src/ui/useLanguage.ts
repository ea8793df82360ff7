import { useSyncExternalStore } from 'react';
import { getLanguage, onLanguageChange, type Language } from '../core/i18n';

/** The language in force, redrawing the caller whenever it changes. */
export function useLanguage(): Language {
  return useSyncExternalStore(onLanguageChange, getLanguage);
}
