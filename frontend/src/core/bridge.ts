// The page's only way to the core: command calls and events, carried by the
// bridge object that the shell injects into every page before its scripts run.

import type { CommandAnswer, CommandArgs, CommandName } from './commands';

/** Which emitters a listener hears: every one, or only those addressed to a window label. */
export type EventTarget = { kind: 'Any' } | { kind: 'AnyLabel'; label: string };

/** An event as the shell delivers it to a registered callback. */
export interface KelnoEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: KelnoEvent<T>) => void;
export type UnlistenFn = () => void;

export interface ListenOptions {
  /** A window label, or a target object passed to the shell unchanged. */
  target?: string | EventTarget;
}

/** What the shell injects as `window.__KELNO_BRIDGE__`. */
export interface KelnoBridge {
  /**
   * Calls a core or shell command; rejects with the error text. An ArrayBuffer
   * or typed array as `args` travels as a raw byte body instead of arguments.
   */
  invoke(cmd: string, args: object): Promise<unknown>;
  /** Registers a page function and answers the number that names it in later calls. */
  transformCallback<T>(fn: (value: T) => void, once?: boolean): number;
  /** Forgets a registered function. */
  unregisterCallback(id: number): void;
  /** The label of the window that shows this page. */
  windowLabel: string;
}

declare global {
  interface Window {
    __KELNO_BRIDGE__?: KelnoBridge;
  }
}

const NO_BRIDGE = 'мост Kelno недоступен: страница открыта вне приложения';

function bridge(): KelnoBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__KELNO_BRIDGE__;
}

// Any command of the core or of the shell, unchecked.
function call(cmd: string, args: object): Promise<unknown> {
  const b = bridge();
  if (!b) return Promise.reject(NO_BRIDGE);
  return b.invoke(cmd, args);
}

/** The arguments a command takes: optional when it reads none, or only optional ones. */
export type InvokeArgs<K extends CommandName> =
  Record<string, never> extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

/**
 * Calls a command of the core; the promise answers its value or rejects with
 * its error text. The name, the arguments and the answer follow the command
 * contract (./commands).
 */
export function invoke<K extends CommandName>(name: K, ...[args]: InvokeArgs<K>): Promise<CommandAnswer<K>> {
  return call(name, args === undefined ? {} : args) as Promise<CommandAnswer<K>>;
}

/** The program's version, as the shell reports it. */
export function appVersion(): Promise<string> {
  return call('plugin:app|version', {}) as Promise<string>;
}

export interface FileDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: Array<{ name: string; extensions: string[] }>;
}

/**
 * The shell's file chooser: the chosen path (a list with `multiple`), or
 * null when the user cancelled it.
 */
export function openFileDialog(options: FileDialogOptions): Promise<string | string[] | null> {
  return call('plugin:dialog|open', { options }) as Promise<string | string[] | null>;
}

/** The label of the current window ("main" when the page runs outside the shell). */
export function currentWindowLabel(): string {
  return bridge()?.windowLabel ?? 'main';
}

function resolveTarget(target: ListenOptions['target']): EventTarget {
  if (typeof target === 'string') return { kind: 'AnyLabel', label: target };
  return target ?? { kind: 'Any' };
}

/**
 * Listens to a core event. Resolves to the function that undoes the
 * registration; the handler is never called once that function has run.
 */
export async function listen<T = unknown>(
  event: string,
  handler: EventHandler<T>,
  options?: ListenOptions,
): Promise<UnlistenFn> {
  const b = bridge();
  if (!b) throw NO_BRIDGE;
  let active = true;
  const callbackId = b.transformCallback((e: KelnoEvent<T>) => {
    if (active) handler(e);
  });
  let eventId: number;
  try {
    eventId = (await b.invoke('plugin:event|listen', {
      event,
      target: resolveTarget(options?.target),
      handler: callbackId,
    })) as number;
  } catch (error) {
    b.unregisterCallback(callbackId);
    throw error;
  }
  return () => {
    if (!active) return;
    active = false;
    b.unregisterCallback(callbackId);
    void b.invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
  };
}

/** Emits an event of the page to the listeners of every window. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return call('plugin:event|emit', { event, payload }) as Promise<void>;
}
