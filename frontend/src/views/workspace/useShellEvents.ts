// The core events that concern the whole main window, registered once for
// the workspace's life. Handlers are read through a ref, so they always see
// the shell's current state without registering again.

import { useEffect, useRef } from 'react';
import { listen, type UnlistenFn } from '../../core/bridge';
import { translate } from '../../core/i18n';

export const IDLE_UNLOADED_TOAST_MS = 9000;
export const AGENT_DONE_TOAST_MS = 7000;
export const DICTATION_TOAST_MS = 7000;
const TOAST_CHARS = 220;

export interface ShellEventHandlers {
  toast: (text: string, durationMs: number) => void;
  refreshModel: () => void;
  /** A question from the knowledge window, to be asked in the chat. */
  ask: (question: string) => void;
  /** The tray switched voice on or off. */
  trayVoice: (on: boolean) => void;
  listening: (on: boolean) => void;
  /** Heard speech meant as a command for the agent. */
  voiceCommand: (text: string) => void;
}

const record = (value: unknown): Record<string, unknown> =>
  typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};

const firstChars = (text: string) => Array.from(text).slice(0, TOAST_CHARS).join('');

/** The toast text of a finished agent run. */
export function agentDoneText(payload: unknown): string {
  const { answer, stop_reason: stopReason } = record(payload);
  const pick = typeof answer === 'string' && answer !== '' ? answer : typeof stopReason === 'string' ? stopReason : '';
  const text = pick.trim();
  return text === '' ? translate('Готово') : firstChars(text);
}

/** The toast text of an idle model that was unloaded. */
export function idleUnloadedText(payload: unknown): string {
  const { name, minutes } = record(payload);
  return translate('Модель «{name}» выгружена после {minutes} мин простоя — память освобождена.')
    .replace('{name}', String(name ?? ''))
    .replace('{minutes}', String(minutes ?? ''));
}

export function useShellEvents(handlers: ShellEventHandlers): void {
  const current = useRef(handlers);
  useEffect(() => {
    current.current = handlers;
  });

  useEffect(() => {
    const on = (): Record<string, (payload: unknown) => void> => ({
      'rag:ask': (payload) => {
        if (typeof payload === 'string') current.current.ask(payload);
      },
      'model:idle-unloaded': (payload) => {
        current.current.toast(idleUnloadedText(payload), IDLE_UNLOADED_TOAST_MS);
        current.current.refreshModel();
      },
      'agent:done': (payload) => current.current.toast(agentDoneText(payload), AGENT_DONE_TOAST_MS),
      'tray:voice': (payload) => current.current.trayVoice(payload === true),
      'голос-слушаю': (payload) => current.current.listening(payload === true),
      'голос-диктовка': (payload) => {
        current.current.listening(false);
        const { текст: said, был_звук: heard } = record(payload);
        const text = typeof said === 'string' ? said.trim() : '';
        if (text === '') return;
        if (heard === true) current.current.voiceCommand(text);
        else current.current.toast(firstChars(text), DICTATION_TOAST_MS);
      },
    });

    let alive = true;
    const undo: UnlistenFn[] = [];
    for (const [event, handle] of Object.entries(on())) {
      listen<unknown>(event, (e) => handle(e.payload))
        .then((stop) => (alive ? undo.push(stop) : stop()))
        .catch(() => {
          // Outside the program there is nothing to listen to.
        });
    }
    return () => {
      alive = false;
      for (const stop of undo) stop();
    };
  }, []);
}
