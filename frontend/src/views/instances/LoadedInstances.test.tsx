import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LoadedInstance } from '../../core/commands';
import { deferred, installBridge, type Handler } from '../../testing/fakeBridge';
import LoadedInstances, { REFRESH_MS } from './LoadedInstances';

const CHAT: LoadedInstance = {
  kind: 'model',
  id: 'Qwen3-8B-Q4_K_M.gguf',
  name: 'Qwen3 8B',
  port: 18080,
  runtime: 'b6000 (cuda)',
  detail: '99 слоёв на GPU · q8_0',
};
const EMBED: LoadedInstance = { kind: 'embedding', id: 'bge-m3', name: 'BGE-M3', port: 41000, runtime: null, detail: null };
const RERANK: LoadedInstance = { kind: 'reranker', id: 'rerank', name: 'bge-reranker-v2-m3', port: 41001, runtime: 'CPU-сайдкар', detail: null };

const flush = () => act(async () => {});
const tick = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const cells = () =>
  [...document.querySelectorAll('.instances-table tbody tr')].map((tr) =>
    [...tr.querySelectorAll('td')].map((td) => td.textContent),
  );
const stopButtons = () => screen.queryAllByRole('button').filter((b) => b.closest('tbody')) as HTMLButtonElement[];

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__KELNO_BRIDGE__;
});

async function open(handlers: Record<string, Handler>) {
  const bridge = installBridge(handlers);
  const view = render(<LoadedInstances />);
  await flush();
  return { bridge, view };
}

describe('LoadedInstances refreshing', () => {
  it('asks every 3000 ms while shown, so a model started elsewhere appears, and stops when it goes', async () => {
    let rows: LoadedInstance[] = [];
    const { bridge, view } = await open({ loaded_instances: () => rows });
    expect(screen.getByText('Ничего не загружено.')).toBeTruthy();
    expect(bridge.callsOf('loaded_instances')).toHaveLength(1);

    rows = [CHAT, EMBED, { ...RERANK, kind: 'speech' as LoadedInstance['kind'] }];
    await tick(REFRESH_MS - 1);
    expect(cells()).toEqual([]);
    await tick(1);
    expect(cells()).toEqual([
      ['языковая модель', 'Qwen3 8B', '18080', 'b6000 (cuda)', '99 слоёв на GPU · q8_0', 'Остановить'],
      ['эмбеддинги', 'BGE-M3', '41000', '—', '—', 'Остановить'],
      ['speech', 'bge-reranker-v2-m3', '41001', 'CPU-сайдкар', '—', 'Остановить'],
    ]);

    const asked = bridge.callsOf('loaded_instances').length;
    view.unmount();
    await tick(REFRESH_MS * 3);
    expect(bridge.callsOf('loaded_instances')).toHaveLength(asked);
  });

  it('never stacks requests: ticks during a slow answer are skipped, "Обновить" waits for it', async () => {
    let pending = deferred<LoadedInstance[]>();
    const { bridge } = await open({ loaded_instances: () => pending.promise });
    const calls = () => bridge.callsOf('loaded_instances').length;

    await tick(REFRESH_MS * 3);
    fireEvent.click(screen.getByRole('button', { name: 'Обновить' }));
    expect(calls()).toBe(1);

    // The answer that was under way is shown, then the one asked for comes at once.
    const first = pending;
    pending = deferred<LoadedInstance[]>();
    await act(async () => first.resolve([CHAT]));
    expect(cells()[0][1]).toBe('Qwen3 8B');
    expect(calls()).toBe(2);
    await act(async () => pending.resolve([]));
    expect(screen.getByText('Ничего не загружено.')).toBeTruthy();

    pending = deferred<LoadedInstance[]>();
    await tick(REFRESH_MS);
    expect(calls()).toBe(3);
  });

  it('keeps the rows when a refresh fails and clears the error with the next answer', async () => {
    let fail = false;
    await open({
      loaded_instances: () => {
        if (fail) throw 'модельный сервер не отвечает';
        return [EMBED];
      },
    });
    fail = true;
    await tick(REFRESH_MS);
    expect(screen.getByRole('alert').textContent).toBe('модельный сервер не отвечает');
    expect(cells()).toHaveLength(1);
    fail = false;
    await tick(REFRESH_MS);
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('LoadedInstances stopping', () => {
  it.each([
    ['the chat model', CHAT, 'stop_model', {}],
    ['an embedding server', EMBED, 'embed_server_stop', { model: 'bge-m3' }],
    ['the reranker', RERANK, 'embed_server_stop', { model: 'rerank' }],
  ])('stops %s with its command, then the row goes with the refresh', async (_case, row, command, args) => {
    let rows = [CHAT, EMBED, RERANK];
    const stopping = deferred<null>();
    const { bridge } = await open({ loaded_instances: () => rows, [command]: () => stopping.promise });
    const index = rows.indexOf(row);

    fireEvent.click(stopButtons()[index]);
    expect(bridge.callsOf(command)).toEqual([args]);
    expect(stopButtons().map((b) => [b.textContent, b.disabled])[index]).toEqual(['Останавливаем…', true]);

    rows = rows.filter((r) => r !== row);
    await act(async () => stopping.resolve(null));
    expect(cells().map((r) => r[1])).toEqual(rows.map((r) => r.name));
    expect(stopButtons().every((b) => b.textContent === 'Остановить' && !b.disabled)).toBe(true);
  });

  it('shows the core text of a failed stop and keeps the row', async () => {
    await open({
      loaded_instances: () => [CHAT],
      stop_model: () => Promise.reject('внешний сервер работает отдельно: остановите его там, где он запущен'),
    });
    fireEvent.click(stopButtons()[0]);
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(
      'внешний сервер работает отдельно: остановите его там, где он запущен',
    );
    expect(stopButtons()[0].disabled).toBe(false);
  });
});
