// Set up before every Vitest file.
import { configure } from '@testing-library/react';
import { dictionaryReady, setLanguage } from '../core/i18n';

// Views arrive through modules loaded on demand; on a busy machine that takes
// longer than the library's default second.
configure({ asyncUtilTimeout: 5000 });

// Every file starts with the English dictionary already fetched, as the page
// has it after its first switch to English: a test may switch the language and
// read the English texts at once. The fetch itself is tested on a fresh copy
// of the module (src/core/i18n/i18n.test.ts).
setLanguage('en');
await dictionaryReady();
setLanguage('ru');
