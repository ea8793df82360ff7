import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { ModelConfig, ModelEntry } from '../../core/commands';
import { installBridge, type Handler } from '../../testing/fakeBridge';
import ModelLibrary from './ModelLibrary';

const GB = 1024 ** 3;

const entry = (name: string, more: Partial<ModelEntry> = {}): ModelEntry => ({
  name,
  path: `/m/${name}`,
  sizeBytes: 5 * GB,
  active: false,
  supported: true,
  sha256: null,
  digestVerified: false,
  ...more,
});

const emptyConfig = (name: string): ModelConfig => ({
  name,
  systemPrompt: '',
  context: null,
  gpuLayers: null,
  threads: null,
  batchThreads: null,
  nCpuMoe: null,
  batch: null,
  ubatch: null,
  temperature: null,
  topK: null,
  topP: null,
  repeatPenalty: null,
  maxTokens: null,
  flashAttn: null,
  kvCache: null,
});

const LIST = [
  entry('X-Q4_K_M.gguf', { sizeBytes: 4 * GB }),
  entry('phi-4.gguf', { supported: false }),
  entry('X-Q8_0.gguf', { sizeBytes: 8 * GB, active: true, sha256: 'ab'.repeat(32), digestVerified: true }),
];

function start(handlers: Record<string, Handler> = {}) {
  let list = LIST;
  const bridge = installBridge({
    models_list: () => list,
    models_directory: () => '/m',
    model_set_active: ({ name }) => (list = list.map((e) => ({ ...e, active: e.name === name }))),
    model_delete: ({ name }) => (list = list.filter((e) => e.name !== name)),
    model_config_get: ({ name }) => ({ ...emptyConfig(name), context: 32768, systemPrompt: 'стой' }),
    model_config_save: ({ config }) => config,
    model_config_reset: ({ name }) => emptyConfig(name),
    ...handlers,
  });
  render(<ModelLibrary />);
  return { bridge };
}

const cards = () => [...document.querySelectorAll<HTMLElement>('.model-family')];
const card = (family: string) => cards().find((c) => c.querySelector('b')?.textContent === family)!;
const errorLine = () => document.querySelector('.model-library > .error')?.textContent ?? null;

afterEach(() => {
  cleanup();
  delete window.__KELNO_BRIDGE__;
});

describe('ModelLibrary cards', () => {
  it('groups quantisations of one model into one card that shows the active variant', async () => {
    start();
    await waitFor(() => expect(cards()).toHaveLength(2));
    expect(cards().map((c) => c.querySelector('b')!.textContent)).toEqual(['phi-4', 'X']);

    const x = card('X');
    expect(x.textContent).toContain('2 вариантов квантования');
    const select = within(x).getByRole('combobox') as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(['Q4_K_M · 4.00 ГБ', 'Q8_0 · 8.00 ГБ']);
    expect(select.value).toBe('X-Q8_0.gguf');
    expect(x.querySelector('.model-family-path')!.textContent).toBe('/m/X-Q8_0.gguf');
    expect(x.textContent).toContain('8.00 ГБ · рецепт найден');
    expect(x.textContent).toContain('SHA-256: abababababababab…');
    expect(within(x).queryByRole('button', { name: 'Посчитать SHA-256' })).toBeNull();
    expect((within(x).getByRole('button', { name: 'выбрана' }) as HTMLButtonElement).disabled).toBe(true);

    const phi = card('phi-4');
    expect([...within(phi).getByRole('combobox').querySelectorAll('option')].map((o) => o.textContent)).toEqual([
      'other · 5.00 ГБ · вне каталога',
    ]);
    expect(phi.textContent).toContain('вне каталога, параметры профиля');
    expect(phi.textContent).toContain('SHA-256 не записан');
  });

  it('choosing another variant makes it active and the card follows', async () => {
    const { bridge } = start();
    await waitFor(() => expect(cards()).toHaveLength(2));
    fireEvent.change(within(card('X')).getByRole('combobox'), { target: { value: 'X-Q4_K_M.gguf' } });
    await waitFor(() => expect(card('X').querySelector('.model-family-path')!.textContent).toBe('/m/X-Q4_K_M.gguf'));
    expect(bridge.callsOf('model_set_active')).toEqual([{ name: 'X-Q4_K_M.gguf' }]);
  });

  it('deletes only on the second click, and one card asks at a time', async () => {
    const { bridge } = start();
    await waitFor(() => expect(cards()).toHaveLength(2));
    fireEvent.click(within(card('X')).getByRole('button', { name: 'Удалить' }));
    fireEvent.click(within(card('phi-4')).getByRole('button', { name: 'Удалить' }));
    expect(within(card('X')).queryByRole('button', { name: 'Удалить модель полностью?' })).toBeNull();
    fireEvent.click(within(card('phi-4')).getByRole('button', { name: 'Удалить модель полностью?' }));
    await waitFor(() => expect(cards()).toHaveLength(1));
    expect(bridge.callsOf('model_delete')).toEqual([{ name: 'phi-4.gguf' }]);
    expect(screen.queryByRole('button', { name: 'Удалить модель полностью?' })).toBeNull();
  });

  it('hashes and measures the shown variant, then reads the list again', async () => {
    const { bridge } = start({
      model_hash: () => 'cd'.repeat(32),
      model_probe: () => ({ tokS: 41.26, context: 8192, kvCache: 'q8_0', recipe: 'r' }),
    });
    await waitFor(() => expect(cards()).toHaveLength(2));
    fireEvent.click(within(card('phi-4')).getByRole('button', { name: 'Посчитать SHA-256' }));
    fireEvent.click(within(card('X')).getByRole('button', { name: 'Проверить' }));
    await waitFor(() => expect(screen.getByText('X-Q8_0.gguf: 41.3 ток/с, контекст 8192')).toBeTruthy());
    expect(bridge.callsOf('model_hash')).toEqual([{ name: 'phi-4.gguf' }]);
    expect(bridge.callsOf('model_probe')).toEqual([{ name: 'X-Q8_0.gguf' }]);
    await waitFor(() => expect(bridge.callsOf('models_list')).toHaveLength(3));
  });

  it.each([
    ['the list', 'models_list', null, 'команда models_list пока недоступна'],
    ['a probe', 'model_probe', 'Проверить', 'остановите запущенную модель: проверка поднимает свою копию'],
  ])('shows a failure of %s on the error line and stays usable', async (_case, command, action, text) => {
    start({
      [command]: () => {
        throw text;
      },
    });
    if (action) {
      await waitFor(() => expect(cards()).toHaveLength(2));
      fireEvent.click(within(card('X')).getByRole('button', { name: action }));
    }
    await waitFor(() => expect(errorLine()).toBe(text));
    expect(screen.queryByText('Сканируем папку моделей…')).toBeNull();
    expect((screen.getByRole('button', { name: 'Обновить' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('adds a file by its trimmed path and reads the list again when a download ends', async () => {
    const added = entry('new-Q4_0.gguf');
    const { bridge } = start({ model_add: () => [...LIST, added] });
    await waitFor(() => expect(cards()).toHaveLength(2));
    const field = screen.getByRole('textbox', { name: 'Полный путь к файлу .gguf' }) as HTMLInputElement;
    fireEvent.change(field, { target: { value: '  /tmp/new-Q4_0.gguf ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Добавить' }));
    await waitFor(() => expect(cards()).toHaveLength(3));
    expect(bridge.callsOf('model_add')).toEqual([{ path: '/tmp/new-Q4_0.gguf' }]);
    expect(field.value).toBe('');

    await waitFor(() => expect(bridge.listening()).toContain('download:progress'));
    const before = bridge.callsOf('models_list').length;
    act(() => bridge.fire('download:progress', { state: 'downloading', downloaded: 1, total: 2, mib_per_s: 1 }));
    expect(bridge.callsOf('models_list')).toHaveLength(before);
    act(() => bridge.fire('download:progress', { state: 'done', path: '/m/new.gguf', size: 2 }));
    expect(bridge.callsOf('models_list')).toHaveLength(before + 1);
  });
});

describe('ModelLibrary settings dialog', () => {
  const open = async () => {
    await waitFor(() => expect(cards()).toHaveLength(2));
    fireEvent.click(within(card('X')).getByRole('button', { name: 'Настроить' }));
    return await screen.findByRole('dialog', { name: 'Настройки модели' });
  };
  const number = (dialog: HTMLElement, label: string) =>
    within(dialog).getByRole('spinbutton', { name: label }) as HTMLInputElement;

  it.each([
    ['emptying the field', (d: HTMLElement) => fireEvent.change(number(d, 'Контекст'), { target: { value: '' } })],
    ['the choice "авто"', (d: HTMLElement) => fireEvent.click(within(d).getByRole('button', { name: 'авто' }))],
  ])('saving after %s sends an automatic context', async (_case, clear) => {
    const { bridge } = start();
    const dialog = await open();
    expect(number(dialog, 'Контекст').value).toBe('32768');
    expect(within(dialog).getByRole('button', { name: '32K' }).className).toContain('active');
    clear(dialog);
    fireEvent.change(number(dialog, 'Temperature'), { target: { value: '0.7' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Сохранить настройки' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(bridge.callsOf('model_config_save')).toEqual([
      { config: { ...emptyConfig('X-Q8_0.gguf'), systemPrompt: 'стой', context: null, temperature: 0.7 } },
    ]);
    expect(
      screen.getByText('Настройки модели сохранены. Контекст и параметры запуска применятся после перезапуска модели.'),
    ).toBeTruthy();
  });

  it('keeps the dialog open with the core text when saving is refused', async () => {
    start({
      model_config_save: () => {
        throw 'batch: от 32 до 8192';
      },
    });
    const dialog = await open();
    fireEvent.change(number(dialog, 'Batch'), { target: { value: '4' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Сохранить настройки' }));
    await waitFor(() => expect(within(dialog).getByRole('alert').textContent).toBe('batch: от 32 до 8192'));
    expect(number(dialog, 'Batch').value).toBe('4');
  });

  it.each(['×', 'Отмена'])('"%s" drops the edits and reopening reads the stored settings', async (close) => {
    const { bridge } = start();
    let dialog = await open();
    fireEvent.change(number(dialog, 'Слоёв на GPU'), { target: { value: '12' } });
    fireEvent.click(within(dialog).getByRole('button', { name: close }));
    expect(screen.queryByRole('dialog')).toBeNull();
    dialog = await open();
    expect(number(dialog, 'Слоёв на GPU').value).toBe('');
    expect(bridge.callsOf('model_config_get')).toHaveLength(2);
    expect(bridge.callsOf('model_config_save')).toEqual([]);
  });

  it('"Сбросить" puts the built-in settings in place and stays open', async () => {
    start();
    const dialog = await open();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Сбросить' }));
    await waitFor(() => expect(number(dialog, 'Контекст').value).toBe(''));
    expect((within(dialog).getByRole('textbox', { name: 'Промпт' }) as HTMLTextAreaElement).value).toBe('');
    expect(screen.getByRole('dialog')).toBe(dialog);
  });
});
