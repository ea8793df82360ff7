// A stand-in for the bridge the shell injects, for tests: commands answer
// from a table of handlers (a thrown value becomes the command's error text),
// every call is recorded, and events can be delivered to the page's listeners.
import { vi } from 'vitest';
import type { KelnoBridge } from '../core/bridge';

export type Handler = (args: any) => unknown;

export interface FakeBridge extends KelnoBridge {
  calls: Array<[string, any]>;
  /** The argument objects of every call of `cmd`, in order. */
  callsOf(cmd: string): any[];
  /** Delivers an event to every live listener of that name. */
  fire(event: string, payload: unknown): void;
  /** Names of events with a live listener. */
  listening(): string[];
}

export function installBridge(handlers: Record<string, Handler> = {}, windowLabel = 'main'): FakeBridge {
  const callbacks = new Map<number, (value: any) => void>();
  const listeners = new Map<number, { event: string; handler: number }>();
  let nextCallback = 1;
  let nextEvent = 100;

  const answer = async (cmd: string, args: any): Promise<unknown> => {
    if (cmd === 'plugin:event|listen') {
      // A handler of this name may hold the registration back.
      await handlers[cmd]?.(args);
      const id = nextEvent++;
      listeners.set(id, { event: args.event, handler: args.handler });
      return id;
    }
    if (cmd === 'plugin:event|unlisten') {
      listeners.delete(args.eventId);
      return null;
    }
    const handler = handlers[cmd];
    if (!handler) throw `Command ${cmd} not found`;
    return handler(args);
  };

  const bridge: FakeBridge = {
    windowLabel,
    calls: [],
    invoke: vi.fn((cmd: string, args: object) => {
      bridge.calls.push([cmd, args]);
      return answer(cmd, args);
    }),
    transformCallback: vi.fn((fn: (value: any) => void) => {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    }),
    unregisterCallback: vi.fn((id: number) => void callbacks.delete(id)),
    callsOf: (cmd) => bridge.calls.filter(([c]) => c === cmd).map(([, a]) => a),
    fire(event, payload) {
      for (const [id, l] of listeners) {
        if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
      }
    },
    listening: () => [...listeners.values()].map((l) => l.event),
  };
  window.__KELNO_BRIDGE__ = bridge;
  return bridge;
}

/** A promise settled by the test, for commands that should stay pending. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
