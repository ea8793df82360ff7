import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { EngineStatus, ModelPreset } from '../../core/commands';
import { followDownloads } from '../../core/downloadProgress';
import { dictionaryReady, setLanguage } from '../../core/i18n';
import { deferred, installBridge, type Handler } from '../../testing/fakeBridge';
import ResourcesPanel from './ResourcesPanel';

const MIB = 1048576;

const preset = (id: string, more: Partial<ModelPreset> = {}): ModelPreset => ({
  id,
  name: `${id} model`,
  description: 'Для 8 ГБ VRAM и быстрых ответов. Хороший первый выбор.',
  repo: `org/${id}`,
  file: `${id}.gguf`,
  sizeMb: 4790,
  minVramGb: 8,
  installed: false,
  reference: false,
  family: '',
  role: '',
  context: 0,
  nCpuMoe: 0,
  ...more,
});

const QWEN = preset('qwen', { reference: true, family: 'Qwen3.6', role: 'универсальная · агент · код', context: 32768, nCpuMoe: 17, minVramGb: 16 });
const GEMMA = preset('gemma', { reference: true, family: 'Gemma 4', role: 'мультимодальная · 140+ языков', context: 16384, minVramGb: 16 });
const SMALL = preset('small', { nCpuMoe: 4 });

const engine = (more: Partial<EngineStatus> = {}): EngineStatus => ({
  found: true,
  path: '/opt/llama/llama-server',
  searched: [],
  cudaNeeded: false,
  cudaPresent: false,
  gpuName: 'RTX 5070 Ti',
  gpuVendor: 'nvidia',
  recommendedBackend: 'cuda',
  vulkanPresent: false,
  ...more,
});

const button = (name: string) => screen.queryByRole('button', { name }) as HTMLButtonElement | null;
const card = (id: string) => document.querySelector(`[data-model="${id}"]`) as HTMLElement;
const steps = () => [...document.querySelectorAll('.resources-steps li')].map((li) => li.className);
const progressLine = () => document.querySelector('.resources-progress p')?.textContent ?? null;
const barWidth = () => (document.querySelector('.resources-bar > div') as HTMLElement | null)?.style.width ?? null;
const downloadButtons = () =>
  screen
    .getAllByRole('button')
    .filter((b) => /^(Скачать|Скачать эталон|Скачать библиотеки CUDA|Скачиваем.*|Импорт.*)$/.test(b.textContent ?? '')) as HTMLButtonElement[];

const props = () => ({ onOpenLibrary: vi.fn(), onOpenBrowser: vi.fn(), onOpenAgent: vi.fn(), onOpenEngines: vi.fn() });

async function open(handlers: Record<string, Handler> = {}) {
  const bridge = installBridge({
    resources_models: () => [QWEN, GEMMA, SMALL],
    engine_status: () => engine(),
    ...handlers,
  });
  const callbacks = props();
  const view = render(<ResourcesPanel {...callbacks} />);
  await waitFor(() => expect(bridge.listening()).toEqual(expect.arrayContaining(['download:progress', 'engine://progress'])));
  await act(async () => {});
  return { bridge, view, ...callbacks };
}

afterEach(() => {
  cleanup();
  delete window.__KELNO_BRIDGE__;
});

describe('ResourcesPanel models and quick start', () => {
  it('draws each card from its row and the steps from the engine and the reference models', async () => {
    const { onOpenEngines } = await open({
      resources_models: () => [QWEN, { ...GEMMA, installed: true }, SMALL],
      engine_status: () => engine({ found: false }),
    });
    expect(card('qwen').textContent).toBe(
      'qwen model4790 МБэталон Kelno Qwen3.6 · универсальная · агент · код' +
        'Для 8 ГБ VRAM и быстрых ответов. Хороший первый выбор.16+ ГБ VRAM · 32K · MoE 17→CPUСкачать',
    );
    // Installed: no button; MoE is told only for a reference model; no context, no "K".
    expect(card('gemma').querySelector('.resources-model-foot')!.textContent).toBe('16+ ГБ VRAM · 16Kустановлена');
    expect(card('small').querySelector('.resources-model-foot')!.textContent).toBe('8+ ГБ VRAM' + 'Скачать');
    expect(card('small').querySelector('.resources-badge')).toBeNull();

    expect(steps()).toEqual(['', 'done', '']);
    expect(screen.getByText('установлено 1 из 2')).toBeTruthy();
    expect(screen.getByText('не найден: Настройки → Движки и runtime')).toBeTruthy();
    fireEvent.click(button('Открыть движки')!);
    expect(onOpenEngines).toHaveBeenCalled();
  });

  it('"Скачать эталон" takes the first reference model not installed, then the next', async () => {
    let installed: string[] = [];
    const running = deferred<string>();
    const { bridge } = await open({
      resources_models: () => [QWEN, GEMMA, SMALL].map((m) => ({ ...m, installed: installed.includes(m.id) })),
      download_model: () => running.promise,
    });
    expect(steps()).toEqual(['done', '', '']);
    expect(screen.getByText('установлено 0 из 2')).toBeTruthy();

    fireEvent.click(button('Скачать эталон')!);
    expect(bridge.callsOf('download_model')).toEqual([{ repo: 'org/qwen', file: 'qwen.gguf' }]);
    // While it runs every download and the import wait.
    // The quick start and the model's card both tell it.
    await waitFor(() => expect(screen.queryAllByRole('button', { name: 'Скачиваем…' })).toHaveLength(2));
    expect(downloadButtons().every((b) => b.disabled)).toBe(true);

    installed = ['qwen'];
    await act(async () => running.resolve('/models/qwen.gguf'));
    await waitFor(() => expect(steps()).toEqual(['done', 'done', '']));
    expect(screen.getByText('установлено 1 из 2')).toBeTruthy();
    expect(downloadButtons().every((b) => !b.disabled)).toBe(true);

    fireEvent.click(button('Скачать эталон')!);
    expect(bridge.callsOf('download_model')[1]).toEqual({ repo: 'org/gemma', file: 'gemma.gguf' });
  });

  it('shows a failed download and stays usable', async () => {
    await open({ download_model: () => Promise.reject('загрузка отменена пользователем') });
    fireEvent.click(card('small').querySelector('button')!);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('загрузка отменена пользователем'));
    expect(downloadButtons().every((b) => !b.disabled)).toBe(true);
    expect(progressLine()).toBeNull();
  });

  it('keeps its data and shows the text when a list cannot be read', async () => {
    await open({ engine_status: () => Promise.reject('команда engine_status пока недоступна') });
    expect(screen.getByRole('alert').textContent).toBe('команда engine_status пока недоступна');
    // Neither answer is shown when one of them failed.
    expect(document.querySelectorAll('.resources-model')).toHaveLength(0);
    expect(screen.getByText('Проверяем движок…')).toBeTruthy();
    expect(button('Библиотека')!.disabled).toBe(false);
  });
});

describe('ResourcesPanel progress', () => {
  it('follows a download started elsewhere: bytes, verifying, then done refreshes the list', async () => {
    const { bridge } = await open();
    const asked = bridge.callsOf('resources_models').length;

    act(() => bridge.fire('download:progress', { state: 'downloading', downloaded: 5 * MIB, total: 20 * MIB, mib_per_s: 3 }));
    expect(progressLine()).toBe('Загружаем модель: 5 / 20 МБ');
    expect(barWidth()).toBe('25%');

    act(() => bridge.fire('download:progress', { state: 'verifying', size: 20 * MIB }));
    expect(progressLine()).toBe('Загружаем проверяем SHA-256: 5 / 20 МБ');
    expect(barWidth()).toBe('25%');

    act(() => bridge.fire('download:progress', { state: 'done', path: '/models/x.gguf', size: 20 * MIB }));
    expect(progressLine()).toBeNull();
    await waitFor(() => expect(bridge.callsOf('resources_models').length).toBe(asked + 1));
    expect(bridge.callsOf('engine_status').length).toBe(asked + 1);
  });

  it('opened in the middle of a download followed elsewhere, shows it at once', async () => {
    const bridge = installBridge({ resources_models: () => [QWEN], engine_status: () => engine() });
    const stopOther = followDownloads(() => {});
    await waitFor(() => expect(bridge.listening()).toContain('download:progress'));
    bridge.fire('download:progress', { state: 'downloading', downloaded: 2 * MIB, total: 4 * MIB, mib_per_s: 1 });

    render(<ResourcesPanel {...props()} />);
    expect(progressLine()).toBe('Загружаем модель: 2 / 4 МБ');
    stopOther();
  });

  it.each([
    ['no total', { state: 'downloading', downloaded: 3 * MIB, total: 0 }, 'Загружаем модель: 3 МБ', '0%'],
    ['a total that is not a number', { state: 'downloading', downloaded: 3 * MIB, total: 'x' }, 'Загружаем модель: 3 МБ', '0%'],
    ['more than the total', { state: 'downloading', downloaded: 30 * MIB, total: 20 * MIB }, 'Загружаем модель: 30 / 20 МБ', '100%'],
    ['a file name', { state: 'downloading', file: 'a.gguf', downloaded: MIB, total: 4 * MIB }, 'Загружаем a.gguf: 1 / 4 МБ', '25%'],
  ])('reads a report with %s', async (_case, report, line, width) => {
    const { bridge } = await open();
    act(() => bridge.fire('download:progress', report));
    expect(progressLine()).toBe(line);
    expect(barWidth()).toBe(width);
  });

  it('ignores "verifying" with no progress held, and other stages', async () => {
    const { bridge } = await open();
    act(() => bridge.fire('download:progress', { state: 'verifying', size: 1 }));
    act(() => bridge.fire('download:progress', { state: 'looking', repo: 'r', file: 'f', size: 1 }));
    expect(progressLine()).toBeNull();
  });

  it('follows the CUDA libraries through "engine://progress"', async () => {
    const { bridge } = await open();
    const asked = bridge.callsOf('engine_status').length;
    act(() => bridge.fire('engine://progress', { state: 'Качаем', скачано: 2 * MIB, всего: 8 * MIB }));
    expect(progressLine()).toBe('Загружаем библиотеки CUDA: 2 / 8 МБ');
    act(() => bridge.fire('engine://progress', { state: 'Качаем', файл: 'cudart.zip', скачано: 4 * MIB, всего: 8 * MIB }));
    expect(progressLine()).toBe('Загружаем cudart.zip: 4 / 8 МБ');
    act(() => bridge.fire('engine://progress', { state: 'Распаковываем', файл: 'cudart.zip' }));
    expect(progressLine()).toBe('Загружаем cudart.zip: 4 / 8 МБ');
    act(() => bridge.fire('engine://progress', { state: 'Готово', в_какую_папку: '/x' }));
    expect(progressLine()).toBeNull();
    await waitFor(() => expect(bridge.callsOf('engine_status').length).toBe(asked + 1));
  });

  it('stops listening when it goes', async () => {
    const { bridge, view } = await open();
    view.unmount();
    await waitFor(() => expect(bridge.listening()).toEqual([]));
  });
});

describe('ResourcesPanel import', () => {
  it('imports the chosen file, and ends silently when the dialogue is cancelled', async () => {
    let chosen: unknown = null;
    const { bridge } = await open({ 'plugin:dialog|open': () => chosen, model_import: () => ({}) });
    fireEvent.click(button('Импортировать GGUF')!);
    await waitFor(() => expect(button('Импортировать GGUF')!.disabled).toBe(false));
    expect(bridge.callsOf('plugin:dialog|open')).toEqual([
      { options: { multiple: false, directory: false, filters: [{ name: 'GGUF', extensions: ['gguf'] }] } },
    ]);
    expect(bridge.callsOf('model_import')).toEqual([]);
    expect(screen.queryByRole('alert')).toBeNull();

    chosen = '/home/u/Qwen3-8B-Q4_K_M.gguf';
    const asked = bridge.callsOf('resources_models').length;
    fireEvent.click(button('Импортировать GGUF')!);
    await waitFor(() => expect(bridge.callsOf('resources_models').length).toBe(asked + 1));
    expect(bridge.callsOf('model_import')).toEqual([{ path: '/home/u/Qwen3-8B-Q4_K_M.gguf' }]);
  });

  it('shows a failed import', async () => {
    await open({
      'plugin:dialog|open': () => '/x.gguf',
      model_import: () => Promise.reject('импорт модели прерван: диск заполнен'),
    });
    fireEvent.click(button('Импортировать GGUF')!);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('импорт модели прерван: диск заполнен'));
    expect(button('Импортировать GGUF')!.disabled).toBe(false);
  });
});

describe('ResourcesPanel engine and GPU', () => {
  it.each([
    ['nvidia without its libraries', { cudaNeeded: true }, 'RTX 5070 Ti · движок на месте', null, true],
    ['nvidia with its libraries', { cudaNeeded: true, cudaPresent: true }, 'RTX 5070 Ti · движок на месте', 'Библиотеки CUDA уже установлены.', false],
    ['nvidia needing none', {}, 'RTX 5070 Ti · движок на месте', 'CUDA не требуется: NVIDIA не найдена.', false],
    ['amd with Vulkan', { gpuVendor: 'amd', vulkanPresent: true }, 'RTX 5070 Ti · движок на месте', 'Vulkan runtime устанавливается в Настройках → Runtime.', false],
    ['intel without Vulkan', { gpuVendor: 'intel', found: false }, 'RTX 5070 Ti · движок не найден', 'Vulkan loader не найден: обновите драйвер AMD/Intel.', false],
    ['no card', { gpuVendor: 'unknown', gpuName: '' }, 'видеокарта не найдена · движок на месте', 'GPU не найдена: модель работает на процессоре.', false],
  ] as const)('%s', async (_case, status, line, note, offered) => {
    await open({ engine_status: () => engine(status as Partial<EngineStatus>) });
    expect(document.querySelector('.resources-engine')!.textContent).toBe(line);
    if (note) expect(screen.getByText(note)).toBeTruthy();
    expect(button('Скачать библиотеки CUDA') !== null).toBe(offered);
  });

  // The core names a machine whose GPU it could not detect in Russian.
  it.each([
    ['an undetected GPU', 'не определена', 'not detected · engine in place'],
    ['a named GPU', 'RTX 5070 Ti', 'RTX 5070 Ti · engine in place'],
  ])('shows %s in English', async (_case, gpuName, line) => {
    setLanguage('en');
    await dictionaryReady();
    try {
      await open({ engine_status: () => engine({ gpuVendor: 'unknown', gpuName }) });
      expect(document.querySelector('.resources-engine')!.textContent).toBe(line);
    } finally {
      setLanguage('ru');
    }
  });

  it('downloads the CUDA libraries and shows the status they answer', async () => {
    const running = deferred<EngineStatus>();
    const { bridge } = await open({
      engine_status: () => engine({ cudaNeeded: true }),
      engine_download_cuda: () => running.promise,
    });
    fireEvent.click(button('Скачать библиотеки CUDA')!);
    await waitFor(() => expect(button('Скачиваем CUDA…')!.disabled).toBe(true));
    expect(downloadButtons().every((b) => b.disabled)).toBe(true);
    act(() => bridge.fire('engine://progress', { state: 'Качаем', скачано: MIB, всего: 2 * MIB }));
    await act(async () => running.resolve(engine({ cudaNeeded: true, cudaPresent: true })));
    expect(screen.getByText('Библиотеки CUDA уже установлены.')).toBeTruthy();
    expect(progressLine()).toBeNull();
  });

  it('opens the Python page and the extension page in the browser, ignoring a refusal', async () => {
    const { bridge, onOpenBrowser } = await open({ open_external: () => Promise.reject('ссылка отклонена') });
    fireEvent.click(button('Скачать Python')!);
    fireEvent.click(button('Расширение OpenCode Browse')!);
    fireEvent.click(button('Проверить браузер')!);
    await act(async () => {});
    expect(bridge.callsOf('open_external').map((a) => new URL(a.url).protocol)).toEqual(['https:', 'https:']);
    expect(onOpenBrowser).toHaveBeenCalled();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
