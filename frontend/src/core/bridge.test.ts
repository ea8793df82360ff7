import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { emit, invoke, listen, type KelnoEvent } from './bridge';

// A stand-in for the object the shell injects: records every call and lets
// the test deliver events to the registered callbacks.
function fakeBridge(answer: (cmd: string, args: any) => unknown = () => null) {
  const callbacks = new Map<number, (value: any) => void>();
  let next = 1;
  const bridge = {
    windowLabel: 'main',
    calls: [] as Array<[string, any]>,
    invoke: vi.fn(async (cmd: string, args: object) => {
      bridge.calls.push([cmd, args]);
      return answer(cmd, args);
    }),
    transformCallback: vi.fn((fn: (value: any) => void) => {
      const id = next++;
      callbacks.set(id, fn);
      return id;
    }),
    unregisterCallback: vi.fn((id: number) => callbacks.delete(id)),
    deliver(id: number, event: KelnoEvent) {
      callbacks.get(id)?.(event);
    },
  };
  window.__KELNO_BRIDGE__ = bridge;
  return bridge;
}

afterEach(() => {
  delete window.__KELNO_BRIDGE__;
});

describe('invoke', () => {
  it('passes the name and arguments through and answers the value unchanged', async () => {
    const b = fakeBridge(() => ({ user: { login: 'анна' }, list: [1, 2] }));
    // A key the command does not read goes along as well.
    const args = { login: 'анна', password: 'пароль', rememberMe: true, глитч: 1 };
    await expect(invoke('auth_login', args)).resolves.toEqual({
      user: { login: 'анна' },
      list: [1, 2],
    });
    await invoke('auth_session');
    expect(b.calls).toEqual([
      ['auth_login', { login: 'анна', password: 'пароль', rememberMe: true, глитч: 1 }],
      ['auth_session', {}],
    ]);
  });

  it('rejects with the error text itself', async () => {
    const b = fakeBridge();
    b.invoke.mockRejectedValueOnce('требуется вход в Kelno');
    await expect(invoke('chat', { messages: [] })).rejects.toBe('требуется вход в Kelno');
  });

  it('rejects when the page runs without the shell', async () => {
    await expect(invoke('auth_session')).rejects.toEqual(expect.any(String));
  });
});

describe('listen', () => {
  let b: ReturnType<typeof fakeBridge>;
  beforeEach(() => {
    b = fakeBridge((cmd) => (cmd === 'plugin:event|listen' ? 77 : null));
  });

  it.each([
    ['no options', undefined, { kind: 'Any' }],
    ['a window label', { target: 'rag' }, { kind: 'AnyLabel', label: 'rag' }],
    ['a target object', { target: { kind: 'AnyLabel' as const, label: 'agent' } }, { kind: 'AnyLabel', label: 'agent' }],
    ['an explicit Any', { target: { kind: 'Any' as const } }, { kind: 'Any' }],
  ])('registers the handler with %s', async (_name, options, target) => {
    await listen('runtime://progress', () => {}, options);
    const handler = b.transformCallback.mock.results[0].value;
    expect(b.calls).toEqual([['plugin:event|listen', { event: 'runtime://progress', target, handler }]]);
  });

  it('hands delivered events to the handler until unlisten, then unregisters with the event id', async () => {
    const seen: unknown[] = [];
    const unlisten = await listen<{ текст: string }>('голос-диктовка', (e) => seen.push(e.payload));
    const handler = b.transformCallback.mock.results[0].value;

    b.deliver(handler, { event: 'голос-диктовка', id: 77, payload: { текст: 'привет' } });
    unlisten();
    b.deliver(handler, { event: 'голос-диктовка', id: 77, payload: { текст: 'поздно' } });
    unlisten();

    expect(seen).toEqual([{ текст: 'привет' }]);
    expect(b.unregisterCallback).toHaveBeenCalledWith(handler);
    expect(b.calls.slice(1)).toEqual([['plugin:event|unlisten', { event: 'голос-диктовка', eventId: 77 }]]);
  });

  it('fails and forgets the callback when the shell refuses the registration', async () => {
    b.invoke.mockRejectedValueOnce('command plugin:event|listen not allowed');
    await expect(listen('chat:chunk', () => {})).rejects.toBe('command plugin:event|listen not allowed');
    expect(b.unregisterCallback).toHaveBeenCalledWith(b.transformCallback.mock.results[0].value);
  });
});

describe('emit', () => {
  it('sends the event and its payload to every window', async () => {
    const b = fakeBridge();
    await emit('settings:design', 'cyberpunk');
    expect(b.calls).toEqual([['plugin:event|emit', { event: 'settings:design', payload: 'cyberpunk' }]]);
  });
});
