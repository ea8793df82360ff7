import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { FitEstimate, ModelStatus, RepoFile } from '../../core/commands';
import { deferred, installBridge, type Handler } from '../../testing/fakeBridge';
import { stoppedModel } from '../../testing/modelStatus';
import ModelDownload from './ModelDownload';

const GB = 1024 ** 3;

const stopped = stoppedModel;

const fitOf = (size: number): FitEstimate => ({
  status: size <= 12 * GB ? 'full' : size <= 30 * GB ? 'partial' : 'no',
  fileBytes: size,
  needsMb: 0,
  vramTotalMb: 16384,
  vramFreeMb: 12288,
  ramFreeMb: 16384,
  reason: `нужно ${(size / GB).toFixed(0)} ГБ`,
});

const REPO_FILES: RepoFile[] = [
  { path: 'README.md', size: 10, sha256: '' },
  { path: 'Big-Q4_K_M-00001-of-00003.gguf', size: 10 * GB, sha256: 'a' },
  { path: 'Big-Q4_K_M-00002-of-00003.gguf', size: 10 * GB, sha256: 'b' },
  { path: 'Big-Q4_K_M-00003-of-00003.gguf', size: 5 * GB, sha256: 'c' },
  { path: 'small/Small-Q8_0.gguf', size: 8 * GB, sha256: 'd' },
];

function start(handlers: Record<string, Handler> = {}, model: ModelStatus = stopped) {
  const bridge = installBridge({
    download_hosts: () => ['huggingface.co', 'cdn-lfs.hf.co'],
    models_directory: () => '/home/u/models',
    search_models: ({ query }) => [{ family: query, repo: `org/${query}-GGUF`, downloads: 12345 }],
    repo_files: () => REPO_FILES,
    model_fit_batch: ({ sizes }) => (sizes as number[]).map(fitOf),
    ...handlers,
  });
  const onOpenLibrary = vi.fn();
  render(<ModelDownload model={model} onOpenLibrary={onOpenLibrary} />);
  return { bridge, onOpenLibrary };
}

const field = () => screen.getByRole('textbox', { name: 'Репозиторий' }) as HTMLInputElement;
const button = (name: string | RegExp) => screen.queryByRole('button', { name }) as HTMLButtonElement | null;
const errorLine = () => document.querySelector('.model-download .error')?.textContent ?? null;

async function listAndPick(name: RegExp) {
  fireEvent.click(button('показать файлы')!);
  await waitFor(() => expect(button(name)).not.toBeNull());
  fireEvent.click(button(name)!);
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__KELNO_BRIDGE__;
});

describe('ModelDownload search as the user types', () => {
  it('searches once, 350 ms after the last change, and only from two characters on', async () => {
    vi.useFakeTimers();
    const { bridge } = start();
    fireEvent.change(field(), { target: { value: 'q' } });
    await act(async () => void vi.advanceTimersByTime(1000));
    expect(bridge.callsOf('search_models')).toEqual([]);
    expect(screen.queryByText('ищем…')).toBeNull();

    fireEvent.change(field(), { target: { value: 'qw' } });
    expect(screen.getByText('ищем…')).toBeTruthy();
    await act(async () => void vi.advanceTimersByTime(349));
    expect(bridge.callsOf('search_models')).toEqual([]);
    await act(async () => void vi.advanceTimersByTime(1));
    expect(bridge.callsOf('search_models')).toEqual([{ query: 'qw' }]);
    expect(screen.getByRole('button', { name: /org\/qw-GGUF/ }).textContent).toBe('qworg/qw-GGUF12k');
  });

  it('a failed search says nothing was found, and choosing a hint fills the field', async () => {
    vi.useFakeTimers();
    let fail = true;
    start({
      search_models: ({ query }) => {
        if (fail) throw 'ответ поиска не разобран: oops';
        return [{ family: 'gemma', repo: `org/${query}`, downloads: 7 }];
      },
    });
    fireEvent.change(field(), { target: { value: ' gem ' } });
    await act(async () => void vi.advanceTimersByTime(350));
    expect(screen.getByText(/по этому слову моделей не нашлось/)).toBeTruthy();

    fail = false;
    fireEvent.change(field(), { target: { value: 'gemma' } });
    await act(async () => void vi.advanceTimersByTime(350));
    fireEvent.click(screen.getByRole('button', { name: /org\/gemma/ }));
    expect(field().value).toBe('org/gemma');
  });
});

describe('ModelDownload file list', () => {
  it('lists the GGUF files and estimates each part of a split model by the whole model', async () => {
    const { bridge } = start();
    await listAndPick(/Big-Q4_K_M-00002-of-00003\.gguf/);
    expect(bridge.callsOf('repo_files')).toEqual([{ repo: 'unsloth/Qwen3.5-9B-GGUF' }]);
    expect(bridge.callsOf('model_fit_batch')).toEqual([{ sizes: [25 * GB, 25 * GB, 25 * GB, 8 * GB] }]);
    expect(screen.queryByText('README.md')).toBeNull();
    const row = button(/00002-of-00003/)!;
    await waitFor(() => expect(row.textContent).toContain('частично'));
    expect(row.getAttribute('aria-pressed')).toBe('true');
    expect(row.textContent).toContain('10.00 ГБ');
    expect(button(/Small-Q8_0\.gguf/)!.textContent).toContain('влезет полностью');
    expect(document.querySelector('.model-download-selected')!.textContent).toBe(
      'Выбран: Big-Q4_K_M-00002-of-00003.gguf' +
        'Поместится частично: часть слоёв уйдёт на CPU нужно 25 ГБ' +
        'Скачать',
    );
  });

  it('a fit answer for an older list is dropped', async () => {
    const slow = deferred<FitEstimate[]>();
    let asked = 0;
    start({
      model_fit_batch: ({ sizes }) => (asked++ === 0 ? slow.promise : (sizes as number[]).map(fitOf)),
    });
    fireEvent.click(button('показать файлы')!);
    await waitFor(() => expect(asked).toBe(1));
    fireEvent.click(button('показать файлы')!);
    await waitFor(() => expect(button(/Small-Q8_0/)!.textContent).toContain('влезет полностью'));
    await act(async () => slow.resolve([fitOf(99 * GB), fitOf(99 * GB), fitOf(99 * GB), fitOf(99 * GB)]));
    expect(button(/Small-Q8_0/)!.textContent).toContain('влезет полностью');
  });

  it('changing the field hides the list and the selection; a failed listing shows its text', async () => {
    start({
      repo_files: ({ repo }) => {
        if (repo === 'nobody/none') throw 'репозиторий nobody/none пуст или не найден';
        return REPO_FILES;
      },
    });
    await listAndPick(/Small-Q8_0/);
    fireEvent.change(field(), { target: { value: 'nobody/none' } });
    expect(button(/Small-Q8_0/)).toBeNull();
    expect(button('Скачать')).toBeNull();
    fireEvent.click(button('показать файлы')!);
    await waitFor(() => expect(errorLine()).toBe('репозиторий nobody/none пуст или не найден'));
    fireEvent.change(field(), { target: { value: 'nobody/non' } });
    expect(errorLine()).toBeNull();
  });
});

describe('ModelDownload downloading', () => {
  it('follows the core reports, and a cancel returns to idle without an error line', async () => {
    const download = deferred<string>();
    const { bridge } = start({
      download_model: () => download.promise,
      cancel_download: () => {
        download.reject('загрузка отменена пользователем');
        return null;
      },
    });
    await listAndPick(/Small-Q8_0/);
    fireEvent.click(button('Скачать')!);
    expect(bridge.callsOf('download_model')).toEqual([
      { repo: 'unsloth/Qwen3.5-9B-GGUF', file: 'small/Small-Q8_0.gguf' },
    ]);
    await waitFor(() => expect(bridge.listening()).toContain('download:progress'));
    act(() => bridge.fire('download:progress', { state: 'downloading', downloaded: 2 * GB, total: 8 * GB, mib_per_s: 41.26 }));
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('25');
    expect(screen.getByText('2.00 ГБ из 8.00 ГБ, 41.3 МБ/с')).toBeTruthy();
    expect(button('Скачать')!.disabled).toBe(true);

    fireEvent.click(button('отменить')!);
    await waitFor(() => expect(screen.queryByRole('progressbar')).toBeNull());
    expect(bridge.callsOf('cancel_download')).toEqual([{}]);
    expect(errorLine()).toBeNull();
    expect(button('Скачать')!.disabled).toBe(false);
  });

  it.each([
    ['the core refuses', 'сервер не принимает докачку; начните загрузку заново'],
    ['the command is missing', 'команда download_model пока недоступна'],
  ])('shows the failure as its error line when %s', async (_case, text) => {
    start({
      download_model: () => {
        throw text;
      },
    });
    await listAndPick(/Small-Q8_0/);
    fireEvent.click(button('Скачать')!);
    await waitFor(() => expect(errorLine()).toBe(text));
    expect(button('Скачать')!.disabled).toBe(false);
  });

  it('shows a download started elsewhere, to its end', async () => {
    const { bridge } = start();
    await waitFor(() => expect(bridge.listening()).toContain('download:progress'));
    act(() => bridge.fire('download:progress', { state: 'looking', repo: 'o/r', file: 'f.gguf', size: 0 }));
    expect(button('показать файлы')!.disabled).toBe(true);
    act(() => bridge.fire('download:progress', { state: 'downloading', downloaded: GB, total: 4 * GB, mib_per_s: 'x' }));
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('25');
    expect(screen.getByText('1.00 ГБ из 4.00 ГБ, 0.0 МБ/с')).toBeTruthy();
    act(() => bridge.fire('download:progress', { state: 'verifying', size: 4 * GB }));
    expect(screen.getByText('Проверяем сводку файла, 4.00 ГБ…')).toBeTruthy();
    act(() => bridge.fire('download:progress', { state: 'done', path: '/home/u/models/f.gguf', size: 4 * GB }));
    expect(screen.getByText('Готово: /home/u/models/f.gguf')).toBeTruthy();
  });
});

describe('ModelDownload around the list', () => {
  it('names the running model, the folder and the hosts, and leads to the library', async () => {
    const { onOpenLibrary } = start({}, { ...stopped, running: true, recipe: 'Qwen3 8B' });
    expect(
      screen.getByText('Сейчас работает «Qwen3 8B». Скачивание новой модели ничего не сломает, но запускать её придётся заново.'),
    ).toBeTruthy();
    await waitFor(() => expect(screen.getByText('Модели сохраняются в: /home/u/models')).toBeTruthy());
    expect(screen.getByText('cdn-lfs.hf.co')).toBeTruthy();
    fireEvent.click(button('Библиотека')!);
    expect(onOpenLibrary).toHaveBeenCalledTimes(1);
  });
});
