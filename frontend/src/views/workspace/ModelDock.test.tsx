import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { createRef, useImperativeHandle, useState, type Ref } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ModelStatus, PreflightReport, ProfileView } from '../../core/commands';
import { deferred, installBridge, type Handler } from '../../testing/fakeBridge';
import { stoppedModel } from '../../testing/modelStatus';
import ModelDock, { type ModelDockProps } from './ModelDock';

const STOPPED = stoppedModel;

const running = (more: Partial<ModelStatus> = {}): ModelStatus => ({
  ...STOPPED,
  running: true,
  recipe: 'Qwen3-8B Q4_K_M',
  kv_cache: 'q8_0',
  context: 32768,
  tok_s: 41.25,
  verified: true,
  full_gpu: true,
  gpu_layers: 33,
  total_layers: 33,
  device: 'CUDA0',
  runtime: 'b6000 (cuda)',
  port: 18080,
  ...more,
});

const PREFLIGHT: PreflightReport = {
  problems: [
    { what: 'Нет модели', why: 'в папке моделей нет ни одного GGUF', how: 'Скачайте модель в разделе «загрузка».' },
    { what: 'Нет движка', why: 'llama-server не найден', how: 'Установите движок в настройках.' },
  ],
  usable_recipe: null,
  models_dir: '/home/ann/.local/share/kelno/models',
};

const START_FAILED = 'не удалось запустить модель: llama-server не найден';
const UNAVAILABLE: Handler = () => {
  throw 'команда voice_status пока недоступна';
};

/** The shell around the dock: it holds the status, and `poll` replaces it as the 5 s poll does. */
function Shell({ poll, ...props }: ModelDockProps & { poll: Ref<(status: ModelStatus) => void> }) {
  const [model, setModel] = useState(props.model);
  useImperativeHandle(poll, () => setModel, []);
  const onChange = (next: ModelStatus) => {
    props.onChange(next);
    setModel(next);
  };
  return <ModelDock {...props} model={model} onChange={onChange} />;
}

async function show(model: ModelStatus, handlers: Record<string, Handler> = {}, more: Partial<ModelDockProps> = {}) {
  const bridge = installBridge({ voice_status: UNAVAILABLE, ...handlers });
  const props: ModelDockProps = {
    model,
    onChange: vi.fn(),
    session: { user: { id: 'u1', login: 'ann', displayName: 'Анна' }, token: 't', rememberMe: false },
    onLogout: vi.fn(),
    profile: null,
    width: 248,
    onOpenLibrary: vi.fn(),
    onResizeStart: vi.fn(),
    ...more,
  };
  const poll = createRef<(status: ModelStatus) => void>();
  render(<Shell {...props} poll={poll} />);
  await act(async () => {});
  return { bridge, props, poll: (next: ModelStatus) => act(() => poll.current!(next)) };
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const rows = (selector: string) =>
  [...document.querySelectorAll(`${selector} > div`)].map(
    (row) => `${row.querySelector('dt')!.textContent}: ${row.querySelector('dd')!.textContent}`,
  );
const problems = () => [...document.querySelectorAll('.preflight li')].map((li) => li.textContent);
const errors = () => [...document.querySelectorAll('.model-panel .error')].map((p) => p.textContent);

afterEach(() => {
  cleanup();
  delete window.__KELNO_BRIDGE__;
});

describe('ModelDock facts of the running model', () => {
  it.each([
    [
      'every layer on the GPU',
      running(),
      ['Контекст: 32K', 'Размещение: все слои на GPU (33/33)', 'Устройство: CUDA0', 'Скорость: 41.25 tok/s'],
      'good',
      null,
    ],
    [
      'the CPU after a failed GPU start',
      running({
        context: 8192,
        full_gpu: false,
        gpu_layers: null,
        device: null,
        runtime: 'CPU',
        runtime_note: 'GPU не запустился, модель поднята на CPU: cuda: нет драйвера',
        tok_s: 0,
        verified: false,
      }),
      ['Контекст: 8K', 'Размещение: частично: 0/33', 'Устройство: —', 'Движок: CPU', 'Скорость: не измерена · рецепт не замерян'],
      'bad',
      'GPU не запустился, модель поднята на CPU: cuda: нет драйвера',
    ],
    ['an unknown context', running({ context: 0 }), ['Контекст: —'], 'good', null],
  ])('%s', async (_case, model, shown, placement, note) => {
    await show(model);
    expect(rows('.model-facts')).toEqual(expect.arrayContaining(shown));
    expect(document.querySelector('.model-facts dd > span')!.className).toBe(placement);
    expect(document.querySelector('.model-note')?.textContent ?? null).toBe(note);
  });
});

describe('ModelDock status lines and account', () => {
  const T3 = { effective: 'T3' } as ProfileView;
  it.each([
    [
      'a stopped model and a guest before the profile arrives',
      STOPPED,
      null,
      { login: 'guest', displayName: 'Гость' },
      ['профиль: …', 'модель: не запущена'],
      'Гость · гость',
      'Гость (guest)',
    ],
    [
      'a running model without a recipe name',
      running({ recipe: null, tok_s: 12 }),
      T3,
      { login: 'ann', displayName: 'Анна' },
      ['профиль: T3', 'модель: запущена', 'скорость: 12.0 ток/с'],
      'Анна',
      'Анна (ann)',
    ],
  ])('%s', async (_case, model, profile, user, lines, name, tooltip) => {
    await show(model, {}, { profile, session: { user: { id: 'u', ...user }, token: 't', rememberMe: false } });
    expect(rows('.dock-lines')).toEqual(lines);
    const account = document.querySelector('.dock-user')!;
    expect([account.textContent, account.getAttribute('title')]).toEqual([name, tooltip]);
  });

  it('hands the library link, the logout and the resize handle to the shell', async () => {
    const { props } = await show(STOPPED);
    fireEvent.click(button('Библиотека'));
    fireEvent.click(button('Выйти'));
    fireEvent.pointerDown(screen.getByRole('separator'));
    expect([props.onOpenLibrary, props.onLogout, props.onResizeStart].map((f) => vi.mocked(f).mock.calls.length)).toEqual([
      1, 1, 1,
    ]);
    expect(screen.getByRole('complementary', { name: 'Состояние модели' }).getAttribute('style')).toContain(
      '--dock-width: 248px',
    );
  });
});

describe('ModelDock start and stop', () => {
  it('shows a failed start at once, then what prevents it with the models folder', async () => {
    const preflight = deferred<PreflightReport>();
    const { bridge, props } = await show(STOPPED, {
      start_model: () => {
        throw START_FAILED;
      },
      preflight_model: () => preflight.promise,
    });
    fireEvent.click(button('Запустить модель'));
    await waitFor(() => expect(errors()).toEqual([START_FAILED]));
    expect(props.onChange).toHaveBeenCalledWith({ ...STOPPED, error: START_FAILED });
    expect(button('Проверяем и запускаем…').disabled).toBe(true);
    expect(problems()).toEqual([]);

    await act(async () => preflight.resolve(PREFLIGHT));
    expect(problems()).toEqual([
      'Нет модели в папке моделей нет ни одного GGUF' + 'Скачайте модель в разделе «загрузка».',
      'Нет движка llama-server не найден' + 'Установите движок в настройках.',
    ]);
    expect(document.querySelector('.preflight ol')).not.toBeNull();
    expect(document.querySelector('.preflight > p')!.textContent).toBe(`Папка моделей: ${PREFLIGHT.models_dir}`);
    expect(button('Запустить модель').disabled).toBe(false);
    // The failure itself asked once; the status's new error did not ask again.
    expect(bridge.callsOf('preflight_model')).toHaveLength(1);
  });

  it('brings up the problems when an error arrives through the poll, without a click', async () => {
    const { bridge, poll } = await show(STOPPED, { preflight_model: () => PREFLIGHT });
    expect(bridge.callsOf('preflight_model')).toEqual([]);
    poll({ ...STOPPED, error: 'сервер модели завершился: код 1' });
    await waitFor(() => expect(problems()).toHaveLength(2));
    expect(errors()).toEqual(['сервер модели завершился: код 1']);
  });

  it('shows nothing of a failed preflight but the start error', async () => {
    await show(STOPPED, {
      start_model: () => {
        throw START_FAILED;
      },
      preflight_model: () => {
        throw 'команда preflight_model пока недоступна';
      },
    });
    fireEvent.click(button('Запустить модель'));
    await waitFor(() => expect(button('Запустить модель').disabled).toBe(false));
    expect(errors()).toEqual([START_FAILED]);
    expect(document.querySelector('.preflight')).toBeNull();
  });

  it('passes the started model to the shell, and a confirmed stop at once', async () => {
    const start = deferred<ModelStatus>();
    const { props } = await show(STOPPED, { start_model: () => start.promise, stop_model: () => null });
    fireEvent.click(button('Запустить модель'));
    expect(button('Проверяем и запускаем…').disabled).toBe(true);

    await act(async () => start.resolve(running()));
    expect(props.onChange).toHaveBeenLastCalledWith(running());
    expect(rows('.dock-lines')).toContain('модель: Qwen3-8B Q4_K_M');

    fireEvent.click(button('остановить модель'));
    await waitFor(() => expect(props.onChange).toHaveBeenLastCalledWith({ ...running(), running: false }));
    expect(button('Запустить модель').disabled).toBe(false);
  });

  it('keeps a model the core refused to stop, without an error', async () => {
    const { props } = await show(running(), {
      stop_model: () => {
        throw 'внешний сервер работает отдельно: остановите его там, где он запущен';
      },
    });
    fireEvent.click(button('остановить модель'));
    await act(async () => {});
    expect(props.onChange).not.toHaveBeenCalled();
    expect(errors()).toEqual([]);
    expect(button('остановить модель')).toBeTruthy();
  });
});

describe('ModelDock start log', () => {
  it('asks for 60 lines at each opening and keeps the last lines when a read fails', async () => {
    const answers: Array<string[] | string> = ['команда model_log пока недоступна', ['main: server is listening'], 'нет'];
    const { bridge } = await show(running(), {
      model_log: () => {
        const next = answers.shift()!;
        if (typeof next === 'string') throw next;
        return next;
      },
    });
    const log = () => document.querySelector('.model-log')?.textContent ?? null;
    const toggle = async (name: string) => {
      fireEvent.click(button(name));
      await act(async () => {});
    };

    await toggle('журнал запуска');
    expect(log()).toBe('журнал пуст');
    await toggle('скрыть журнал');
    expect(log()).toBeNull();
    await toggle('журнал запуска');
    expect(log()).toBe('main: server is listening');
    await toggle('скрыть журнал');
    await toggle('журнал запуска');
    expect(log()).toBe('main: server is listening');
    expect(bridge.callsOf('model_log')).toEqual([{ lines: 60 }, { lines: 60 }, { lines: 60 }]);
  });
});

describe('ModelDock speed test', () => {
  it('is offered only while the model runs', async () => {
    await show(STOPPED);
    expect(button('Тест скорости модели').disabled).toBe(true);
  });

  it.each([
    ['a measurement', () => ({ tokS: 42.26, completionTokens: 128, promptTokens: 20, elapsedMs: 3000 }), '42.3 ток/с · 128 токенов', null],
    [
      'a failure',
      () => {
        throw 'команда model_bench пока недоступна';
      },
      null,
      'команда model_bench пока недоступна',
    ],
  ])('shows %s beside the button', async (_case, answer, result, error) => {
    const bench = deferred<void>();
    await show(running(), {
      model_bench: async () => {
        await bench.promise;
        return answer();
      },
    });
    fireEvent.click(button('Тест скорости модели'));
    expect(button('Тестируем…').disabled).toBe(true);
    await act(async () => bench.resolve());
    expect(document.querySelector('.dock-speed-result')?.textContent ?? null).toBe(result);
    expect(document.querySelector('.dock-speed .error')?.textContent ?? null).toBe(error);
    expect(button('Тест скорости модели').disabled).toBe(false);
  });
});
