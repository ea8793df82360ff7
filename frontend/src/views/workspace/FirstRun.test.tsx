import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { EngineStatus, ModelPreset } from '../../core/commands';
import { setLanguage } from '../../core/i18n';
import { deferred, installBridge, type Handler } from '../../testing/fakeBridge';
import FirstRun, { FIRST_RUN_MARK, FirstRunDialog, SETTINGS_SECTION_KEY } from './FirstRun';

const preset = (id: string, name: string, more: Partial<ModelPreset> = {}): ModelPreset => ({
  id,
  name,
  description: '',
  repo: `org/${id}`,
  file: `${id}.gguf`,
  sizeMb: 1000,
  minVramGb: 8,
  installed: false,
  reference: true,
  family: '',
  role: '',
  context: 0,
  nCpuMoe: 0,
  ...more,
});

const QWEN = preset('qwen', 'Qwen3.6 35B-A3B', { sizeMb: 21500 });
const GEMMA = preset('gemma', 'Gemma 12B', { sizeMb: 7300 });
const SMALL = preset('small', 'Small 8B', { reference: false });

const engine = (found: boolean, gpuName = 'RTX 5070 Ti'): EngineStatus => ({
  found,
  path: found ? 'C:/llama/llama-server.exe' : null,
  searched: [],
  cudaNeeded: false,
  cudaPresent: false,
  gpuName,
  gpuVendor: 'nvidia',
  recommendedBackend: 'cuda',
  vulkanPresent: false,
});

const dialog = () => screen.queryByRole('dialog', { name: 'Первый запуск' });
const button = (name: string) => screen.queryByRole('button', { name }) as HTMLButtonElement | null;
const line = () => document.querySelector('.first-run-step > p.muted')?.textContent;

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete window.__KELNO_BRIDGE__;
  localStorage.clear();
  setLanguage('ru');
});

describe('FirstRun offering the dialogue', () => {
  const ready: Record<string, Handler> = { engine_status: () => engine(true) };

  it('opens over the resources tab on a machine with no mark and no installed preset', async () => {
    const bridge = installBridge({ ...ready, resources_models: () => [QWEN, SMALL] });
    const onOpenTab = vi.fn();
    render(<FirstRun onOpenTab={onOpenTab} />);
    await waitFor(() => expect(dialog()).not.toBeNull());
    expect(onOpenTab.mock.calls).toEqual([['resources']]);
    await waitFor(() => expect(bridge.listening()).toContain('download:progress'));
  });

  it.each([
    ['the mark is present', () => localStorage.setItem(FIRST_RUN_MARK, 'anything'), [QWEN], false],
    ['a preset is installed', () => {}, [QWEN, { ...SMALL, installed: true }], true],
    ['the preset list fails', () => {}, 'команда resources_models пока недоступна', true],
    [
      'the storage cannot be read',
      () =>
        vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => {
          throw new Error('denied');
        }),
      [QWEN],
      false,
    ],
  ])('stays closed when %s', async (_case, prepare, answer, asked) => {
    prepare();
    const bridge = installBridge({
      ...ready,
      resources_models: () => {
        if (typeof answer === 'string') throw answer;
        return answer;
      },
    });
    const onOpenTab = vi.fn();
    render(<FirstRun onOpenTab={onOpenTab} />);
    await act(async () => {});
    expect(bridge.callsOf('resources_models').length > 0).toBe(asked);
    expect(dialog()).toBeNull();
    expect(onOpenTab).not.toHaveBeenCalled();
  });
});

describe('FirstRun leaving', () => {
  // The first look finds nothing installed; by the time the dialogue asks, a model is there.
  function start(engineFound: boolean) {
    let asked = 0;
    const bridge = installBridge({
      resources_models: () => (asked++ === 0 ? [QWEN] : [{ ...QWEN, installed: true }]),
      engine_status: () => engine(engineFound),
    });
    const onOpenTab = vi.fn();
    const view = render(<FirstRun onOpenTab={onOpenTab} />);
    return { bridge, onOpenTab, view };
  }

  it.each([
    ['"Пропустить"', true, [], 'Пропустить', ['resources'], null],
    ['"Закрыть" on the last step', true, ['Далее', 'Далее'], 'Закрыть', ['resources'], null],
    ['"Открыть агента"', true, ['Далее', 'Далее'], 'Открыть агента', ['resources', 'agent'], null],
    ['"Открыть движки"', false, [], 'Открыть движки', ['resources', 'settings'], 'engines'],
  ])('%s closes it and marks the first run done for good', async (_case, found, path, name, tabs, section) => {
    const { bridge, onOpenTab, view } = start(found);
    await waitFor(() => expect(bridge.listening()).toContain('download:progress'));
    await waitFor(() => expect(line()).not.toBe('Проверяем…'));
    for (const step of path) {
      await waitFor(() => expect(button(step)!.disabled).toBe(false));
      fireEvent.click(button(step)!);
    }
    fireEvent.click(button(name)!);

    expect(dialog()).toBeNull();
    expect(localStorage.getItem(FIRST_RUN_MARK)).toBe('1');
    expect(localStorage.getItem(SETTINGS_SECTION_KEY)).toBe(section);
    expect(onOpenTab.mock.calls.map(([tab]) => tab)).toEqual(tabs);
    await waitFor(() => expect(bridge.listening()).not.toContain('download:progress'));

    // Never offered again on this machine.
    view.unmount();
    const asked = bridge.callsOf('resources_models').length;
    render(<FirstRun onOpenTab={onOpenTab} />);
    await act(async () => {});
    expect(dialog()).toBeNull();
    expect(bridge.callsOf('resources_models').length).toBe(asked);
  });
});

async function openDialog(handlers: Record<string, Handler> = {}) {
  const bridge = installBridge({ resources_models: () => [], engine_status: () => engine(true), ...handlers });
  const props = { onClose: vi.fn(), onOpenAgent: vi.fn(), onOpenEngines: vi.fn() };
  render(<FirstRunDialog {...props} />);
  await waitFor(() => expect(bridge.listening()).toContain('download:progress'));
  return { bridge, ...props };
}

async function toModelStep(next = 'Далее') {
  await waitFor(() => expect(button(next)!.disabled).toBe(false));
  fireEvent.click(button(next)!);
}

const steps = () => [...document.querySelectorAll('.first-run-steps li')].map((li) => [li.textContent, li.className]);
const rows = () => [...document.querySelectorAll('.first-run-models li')].map((li) => [li.textContent, li.className]);
const progressText = () => document.querySelector('.first-run-progress p')?.textContent ?? null;
const barWidth = () => (document.querySelector('.first-run-bar > div') as HTMLElement | null)?.style.width ?? null;

describe('FirstRunDialog engine step', () => {
  it.each([
    ['an engine with its video card', () => engine(true), 'Найден: RTX 5070 Ti', true, false],
    ['an engine with no named video card', () => engine(true, ''), 'Найден: GPU не определена', true, false],
    [
      'no engine',
      () => engine(false),
      'Не найден. Откройте «Движки и runtime» и скачайте подходящий вариант.',
      false,
      true,
    ],
    ['no answer yet', () => deferred().promise, 'Проверяем…', false, false],
  ])('with %s', async (_case, answer, text, next, engines) => {
    const { onOpenEngines } = await openDialog({ engine_status: answer });
    await waitFor(() => expect(line()).toBe(text));
    expect(screen.getByRole('heading', { name: 'Движок llama.cpp' })).toBeTruthy();
    expect(button('Далее')!.disabled).toBe(!next);
    expect(button('Открыть движки') !== null).toBe(engines);
    if (engines) {
      fireEvent.click(button('Открыть движки')!);
      expect(onOpenEngines).toHaveBeenCalled();
    }
  });

  it('shows a failed check above the step, calmly when the command is not there yet', async () => {
    await openDialog({ engine_status: () => Promise.reject('команда engine_status пока недоступна') });
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('команда engine_status пока недоступна'));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(line()).toBe('Проверяем…');
    cleanup();

    await openDialog({ resources_models: () => Promise.reject('нет доступа к папке моделей') });
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('нет доступа к папке моделей'));
    expect(line()).toBe('Найден: RTX 5070 Ti');
  });

  it('is left neither by Escape nor by a press beside the card', async () => {
    const { onClose } = await openDialog();
    fireEvent.keyDown(dialog()!, { key: 'Escape' });
    fireEvent.mouseDown(document.querySelector('.first-run-backdrop')!);
    fireEvent.click(document.querySelector('.first-run-backdrop')!);
    expect(onClose).not.toHaveBeenCalled();
    expect(dialog()).not.toBeNull();
  });
});

describe('FirstRunDialog steps in order', () => {
  it('goes engine, model, first question, never back', async () => {
    const { onOpenAgent } = await openDialog({ resources_models: () => [{ ...QWEN, installed: true }] });
    expect(steps()).toEqual([
      ['1Движок', 'active'],
      ['2Модель', ''],
      ['3Первый вопрос', ''],
    ]);
    await toModelStep();
    expect(screen.getByRole('heading', { name: 'Эталонная модель' })).toBeTruthy();
    expect(steps().map(([, state]) => state)).toEqual(['done', 'active', '']);
    fireEvent.click(button('Далее')!);
    expect(screen.getByRole('heading', { name: 'Первый вопрос' })).toBeTruthy();
    expect(steps().map(([, state]) => state)).toEqual(['done', 'done', 'active']);
    expect(line()).toBe(
      'Откройте агента и опишите задачу обычными словами: «проверь папку проекта» или «объясни этот файл».',
    );
    fireEvent.click(button('Открыть агента')!);
    expect(onOpenAgent).toHaveBeenCalled();
  });
});

describe('FirstRunDialog model step', () => {
  const lead = (installed: number, of: number) =>
    `Установлено ${installed} из ${of}. Начните с Qwen3.6 35B-A3B — она лучше всего подходит для агента.`;

  it.each([
    ['no reference model', [SMALL], lead(0, 0), [], false, false],
    [
      'none installed',
      [QWEN, SMALL, GEMMA],
      lead(0, 2),
      [
        ['Qwen3.6 35B-A3B21500 МБне установлена', ''],
        ['Gemma 12B7300 МБне установлена', ''],
      ],
      true,
      false,
    ],
    [
      'one installed',
      [{ ...QWEN, installed: true }, GEMMA],
      lead(1, 2),
      [
        ['Qwen3.6 35B-A3B21500 МБустановлена', 'done'],
        ['Gemma 12B7300 МБне установлена', ''],
      ],
      true,
      true,
    ],
    ['all installed', [{ ...QWEN, installed: true }], lead(1, 1), [['Qwen3.6 35B-A3B21500 МБустановлена', 'done']], false, true],
  ])('with %s', async (_case, presets, text, expectedRows, offered, next) => {
    await openDialog({ resources_models: () => presets });
    await toModelStep();
    await waitFor(() => expect(line()).toBe(text));
    expect(rows()).toEqual(expectedRows);
    expect(button('Скачать эталон') !== null).toBe(offered);
    expect(button('Далее')!.disabled).toBe(!next);
  });

  it('downloads the first reference model not installed and follows its progress', async () => {
    const download = deferred<string>();
    let installed = false;
    const { bridge } = await openDialog({
      resources_models: () => [{ ...QWEN, installed: true }, { ...GEMMA, installed }],
      download_model: () => download.promise,
    });
    await toModelStep();
    await waitFor(() => expect(button('Скачать эталон')).not.toBeNull());
    fireEvent.click(button('Скачать эталон')!);
    expect(bridge.callsOf('download_model')).toEqual([{ repo: 'org/gemma', file: 'gemma.gguf' }]);
    expect(button('Скачиваем…')!.disabled).toBe(true);
    expect([barWidth(), progressText()]).toEqual(['0%', '0 МБ']);

    const MiB = 1048576;
    const moments: Array<[object, string, string]> = [
      [{ state: 'looking', repo: 'org/gemma', file: 'gemma.gguf', size: 0 }, '0%', '0 МБ'],
      [{ state: 'downloading', downloaded: 3 * MiB, total: 0, mib_per_s: 1 }, '0%', '3 МБ'],
      [{ state: 'downloading', downloaded: 256 * MiB, total: 1024 * MiB, mib_per_s: 9 }, '25%', '256 / 1024 МБ'],
      [{ state: 'downloading', downloaded: 'many', total: 1024 * MiB, mib_per_s: 9 }, '0%', '0 / 1024 МБ'],
      [{ state: 'downloading', downloaded: 2048 * MiB, total: 1024 * MiB, mib_per_s: 9 }, '100%', '2048 / 1024 МБ'],
      [{ state: 'verifying', size: 1024 * MiB }, '100%', 'Проверяем SHA-256…'],
    ];
    for (const [payload, width, text] of moments) {
      act(() => bridge.fire('download:progress', payload));
      expect([barWidth(), progressText()]).toEqual([width, text]);
    }

    installed = true;
    const asked = bridge.callsOf('resources_models').length;
    await act(async () => download.resolve('C:/models/gemma.gguf'));
    expect(barWidth()).toBeNull();
    expect(bridge.callsOf('resources_models').length).toBeGreaterThan(asked);
    await waitFor(() => expect(button('Скачать эталон')).toBeNull());
    expect(rows().map(([, state]) => state)).toEqual(['done', 'done']);
  });

  it('shows a failed download and lets it be started again', async () => {
    const { bridge } = await openDialog({
      resources_models: () => [QWEN],
      download_model: () => Promise.reject('Не удалось скачать: нет сети'),
    });
    await toModelStep();
    await waitFor(() => expect(button('Скачать эталон')).not.toBeNull());
    fireEvent.click(button('Скачать эталон')!);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Не удалось скачать: нет сети'));
    expect(barWidth()).toBeNull();
    expect(button('Скачать эталон')!.disabled).toBe(false);
    fireEvent.click(button('Скачать эталон')!);
    expect(bridge.callsOf('download_model')).toHaveLength(2);
  });

  it('follows a download started elsewhere and looks again when it is done', async () => {
    const { bridge } = await openDialog({ resources_models: () => [QWEN] });
    await toModelStep();
    act(() => bridge.fire('download:progress', { state: 'verifying', size: 1 }));
    expect(barWidth()).toBeNull();
    act(() => bridge.fire('download:progress', { state: 'downloading', downloaded: 512 * 1048576, total: 1024 * 1048576 }));
    expect([barWidth(), progressText()]).toEqual(['50%', '512 / 1024 МБ']);
    const asked = bridge.callsOf('engine_status').length;
    act(() => bridge.fire('download:progress', { state: 'done', path: 'x', size: 1 }));
    expect(barWidth()).toBeNull();
    expect(bridge.callsOf('engine_status').length).toBe(asked + 1);
  });
});

describe('FirstRunDialog in English', () => {
  it('shows its texts in English', async () => {
    setLanguage('en');
    const { bridge } = await openDialog({ resources_models: () => [{ ...QWEN, installed: true }, GEMMA] });
    expect(screen.getByRole('dialog', { name: 'First start' })).toBeTruthy();
    expect(steps().map(([text]) => text)).toEqual(['1Engine', '2Model', '3First question']);
    await waitFor(() => expect(line()).toBe('Found: RTX 5070 Ti'));
    await toModelStep('Next');
    await waitFor(() => expect(line()).toBe('1 of 2 installed. Start with Qwen3.6 35B-A3B — it suits the agent best.'));
    expect(rows().map(([text]) => text)).toEqual(['Qwen3.6 35B-A3B21500 MBinstalled', 'Gemma 12B7300 MBnot installed']);
    act(() => bridge.fire('download:progress', { state: 'downloading', downloaded: 1048576, total: 0 }));
    expect(progressText()).toBe('1 MB');
    expect(button('Download the reference model')).not.toBeNull();
    expect(button('Skip')).not.toBeNull();
  });
});
