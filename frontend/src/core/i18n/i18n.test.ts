import { afterEach, describe, expect, it, vi } from 'vitest';
import { getLanguage, onLanguageChange, setLanguage, translate } from '.';
import { englishDictionary } from './english';

const SANDBOX = 'Job Object: {} МиБ, CPU {}%, процессов {}';
const IDLE = 'Модель «{name}» выгружена после {minutes} мин простоя — память освобождена.';

afterEach(() => setLanguage('ru'));

describe('translate', () => {
  it.each([
    // language, text, arguments, shown text
    ['ru', SANDBOX, [2048, 50, 16], 'Job Object: 2048 МиБ, CPU 50%, процессов 16'],
    ['en', SANDBOX, [2048, 50, 16], 'Job Object: 2048 MiB, CPU 50%, 16 processes'],
    ['en', SANDBOX, [2048, 50, 16, 99], 'Job Object: 2048 MiB, CPU 50%, 16 processes'],
    ['en', SANDBOX, [2048], 'Job Object: 2048 MiB, CPU {}%, {} processes'],
    ['ru', SANDBOX, [], SANDBOX],
    ['en', 'Вход', [], 'Sign in'],
    ['ru', 'Вход', [], 'Вход'],
    ['en', 'Такого текста в словаре нет', [], 'Такого текста в словаре нет'],
    ['en', 'нет {} в словаре', ['ключа', 'лишнее'], 'нет ключа в словаре'],
    ['en', 'toString', [], 'toString'],
    ['en', 'constructor', [], 'constructor'],
    ['en', '__proto__', [], '__proto__'],
    ['en', '{} и {}', ['{}', '$&'], '{} и $&'],
    ['en', '{}{}', [null, undefined], 'nullundefined'],
    ['en', IDLE, ['Qwen3', 5], 'Model “{name}” was unloaded after {minutes} min idle — memory freed.'],
    ['en', '· рецепт не замерян', [], ' · recipe was never benchmarked'],
  ] as const)('%s: %j with %j', (language, text, args, shown) => {
    setLanguage(language);
    expect(translate(text, ...args)).toBe(shown);
  });
});

describe('setLanguage', () => {
  it('switches the language, mirrors it on the root element and calls every subscriber in order', () => {
    const calls: string[] = [];
    const stopFirst = onLanguageChange((l) => calls.push(`first:${l}`));
    const stopSecond = onLanguageChange((l) => calls.push(`second:${l}`));

    setLanguage('en');
    expect(getLanguage()).toBe('en');
    expect(document.documentElement.lang).toBe('en');
    expect(calls).toEqual(['first:en', 'second:en']);

    stopFirst();
    setLanguage('ru');
    expect(document.documentElement.lang).toBe('ru');
    expect(calls).toEqual(['first:en', 'second:en', 'second:ru']);
    stopSecond();
  });

  it('does nothing when the language is already in force', () => {
    const listener = vi.fn();
    const stop = onLanguageChange(listener);
    document.documentElement.lang = 'untouched';

    setLanguage('ru');

    expect(listener).not.toHaveBeenCalled();
    expect(document.documentElement.lang).toBe('untouched');
    stop();
  });

  it('lets a subscriber unsubscribe itself while the others are still called', () => {
    const calls: string[] = [];
    const stop = onLanguageChange(() => {
      calls.push('once');
      stop();
    });
    const stopOther = onLanguageChange(() => calls.push('other'));

    setLanguage('en');
    setLanguage('ru');

    expect(calls).toEqual(['once', 'other', 'other']);
    stopOther();
  });
});

describe('the English dictionary on its way', () => {
  // A fresh copy of the module, as the page has it at start: no dictionary
  // fetched yet. `fetched` counts the loads of the dictionary module;
  // `failing` makes the next load fail.
  async function freshStart({ failing = false } = {}) {
    vi.resetModules();
    const state = { fetched: 0, failing };
    vi.doMock('./english', () => {
      state.fetched += 1;
      if (state.failing) throw new Error('no chunk');
      return { englishDictionary: { Вход: 'Sign in' } };
    });
    const i18n = await import('.');
    const heard: string[] = [];
    i18n.onLanguageChange((language) => heard.push(`${language}:${i18n.translate('Вход')}`));
    return { i18n, state, heard };
  }

  afterEach(() => {
    vi.doUnmock('./english');
    vi.resetModules();
  });

  it('is never fetched while the page stays in Russian', async () => {
    const { i18n, state, heard } = await freshStart();
    i18n.setLanguage('ru');
    expect(i18n.translate('Вход')).toBe('Вход');
    await i18n.dictionaryReady();
    expect(state.fetched).toBe(0);
    expect(heard).toEqual([]);
  });

  it('switches to English and redraws every subscriber once, when the dictionary has arrived', async () => {
    const { i18n, state, heard } = await freshStart();
    i18n.setLanguage('en');
    // Until it arrives the page stays as it is, in Russian throughout.
    expect([i18n.getLanguage(), i18n.translate('Вход'), heard]).toEqual(['ru', 'Вход', []]);
    i18n.setLanguage('en');
    await i18n.dictionaryReady();
    expect([i18n.getLanguage(), document.documentElement.lang, heard]).toEqual(['en', 'en', ['en:Sign in']]);

    // Kept from then on: later switches are immediate and fetch nothing.
    i18n.setLanguage('ru');
    i18n.setLanguage('en');
    expect(heard).toEqual(['en:Sign in', 'ru:Вход', 'en:Sign in']);
    expect(state.fetched).toBe(1);
  });

  it('lets a switch back to Russian win over the English one still waiting', async () => {
    const { i18n, heard } = await freshStart();
    i18n.setLanguage('en');
    i18n.setLanguage('ru');
    await i18n.dictionaryReady();
    expect([i18n.getLanguage(), heard]).toEqual(['ru', []]);
  });

  it('stays in Russian when the dictionary fails to load, and tries again on the next switch', async () => {
    const { i18n, state, heard } = await freshStart({ failing: true });
    const report = vi.spyOn(console, 'error').mockImplementation(() => {});
    i18n.setLanguage('en');
    await i18n.dictionaryReady();
    expect([i18n.getLanguage(), i18n.translate('Вход'), heard]).toEqual(['ru', 'Вход', []]);
    expect(report).toHaveBeenCalledTimes(1);
    report.mockRestore();

    state.failing = false;
    vi.resetModules();
    i18n.setLanguage('en');
    await i18n.dictionaryReady();
    expect([i18n.getLanguage(), heard]).toEqual(['en', ['en:Sign in']]);
  });
});

describe('englishDictionary', () => {
  const entries = Object.entries(englishDictionary);
  const places = (s: string) => s.split('{}').length - 1;
  const lead = (s: string) => s.slice(0, s.length - s.trimStart().length);
  const trail = (s: string) => s.slice(s.trimEnd().length);

  it('keeps the shape of every key in its English text', () => {
    const faults: string[] = [];
    for (const [key, value] of entries) {
      const fault = (why: string) => faults.push(`${why}: ${JSON.stringify(key)} → ${JSON.stringify(value)}`);
      if (value.trim() === '') fault('empty');
      if (places(key) !== places(value)) fault('"{}" places');
      for (const name of key.match(/\{\w+\}/g) ?? []) if (!value.includes(name)) fault(`${name} lost`);
      if (!lead(value).endsWith(lead(key))) fault('leading blank');
      if (trail(value) !== trail(key)) fault('trailing blank');
      for (const end of [':', '…', '?', '.']) {
        if (key.trimEnd().endsWith(end) !== value.trimEnd().endsWith(end)) fault(`ending "${end}"`);
      }
      for (const name of ['Kelno', 'KELNO']) {
        if (key.includes(name) !== value.includes(name)) fault(`${name} lost or added`);
      }
    }
    expect(faults).toEqual([]);
  });

  it.each([
    ['AppContainer + Job Object: {} МиБ, CPU {}%, процессов {}', 'AppContainer + Job Object: {} MiB, CPU {}%, {} processes'],
    ['Видеокарта: ', 'Video card: '],
    ['Качаем: ', 'Downloading: '],
    ['Распаковываем: ', 'Unpacking: '],
    ['Видеокарта есть, а библиотек для неё нет: ', 'A graphics card is present, but its libraries are not: '],
    ['Локальные движки в D:\\AI не найдены.', 'No local engines found in D:\\AI.'],
    ['локальный ИИ хелпер', 'local AI helper'],
    ['ИИ хелпер', 'AI helper'],
    ['Подготовка Kelno', 'Preparing Kelno'],
    ['KELNO · локальная установка', 'KELNO · local installation'],
    ['закрыто', 'blocked'],
    ['не вышло', 'failed'],
    ['Войти', 'Sign in'],
    ['Знакомство', 'Welcome'],
    ['Тёмная', 'Dark'],
    ['Светлая', 'Light'],
  ])('%j reads %j', (key, value) => {
    expect(englishDictionary[key]).toBe(value);
  });

  it('leaves the names that stay English as they are', () => {
    const names = [
      'Speech Studio / Higgs', 'Runtime', 'Backend', 'RAG', 'plan', 'think', 'build', 'Python Gate',
      'Fine-tuning (LoRA/QLoRA)', 'llama.cpp, CPU/CUDA/Vulkan', 'AirLLM', 'Max new tokens', 'Python',
      'WHMCS', 'ID', 'API identifier', 'API secret', 'Access key', 'Cyberpunk', 'System Shock', 'Web 2.0',
      'Abliteration', 'Fine-tuning', 'Batch', 'Physical batch', 'Flash Attention', 'Temperature', 'Top K',
      'Top P', 'Repeat penalty', 'Ghidra', 'x64dbg', 'radare2', 'CPU, %',
    ];
    expect(names.filter((name) => englishDictionary[name] !== name)).toEqual([]);
    // Everything else is really translated: a Russian value is a forgotten entry.
    const untranslated = entries.filter(([, value]) => /[а-яё]/i.test(value)).map(([key]) => key);
    expect(untranslated).toEqual([]);
  });
});
