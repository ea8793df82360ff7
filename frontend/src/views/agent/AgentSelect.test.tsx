import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import AgentSelect from './AgentSelect';
import { deferred, installBridge, type Handler } from '../../testing/fakeBridge';

const PLAN = {
  id: 'plan',
  title: 'План',
  description: 'Агент только читает, анализирует и планирует. Никаких изменений в системе.',
  color: 'gold',
  allows_side_effects: false,
};
const BUILD = {
  id: 'build',
  title: 'Работа',
  description: 'Агент работает: читает, пишет, запускает программы и управляет окнами.',
  color: 'blue',
  allows_side_effects: true,
};
const listWith = (current: string | null) => ({
  current_mode: current ?? 'build',
  modes: [PLAN, BUILD].map((m) => ({ ...m, active: m.id === current })),
});

async function open(handlers: Record<string, Handler>) {
  const bridge = installBridge(handlers, 'agent_select');
  render(<AgentSelect />);
  await act(async () => {});
  return bridge;
}

const cards = () => [...document.querySelectorAll<HTMLButtonElement>('.agent-mode-card')];
const cardStates = () => cards().map((c) => `${c.className}${c.disabled ? ' disabled' : ''}`);
const current = () => document.querySelector('.agent-mode-current')?.textContent ?? null;
const errorLine = () => document.querySelector('.agent-select-page .error')?.textContent ?? null;

afterEach(() => {
  cleanup();
  delete window.__KELNO_BRIDGE__;
});

describe('AgentSelect', () => {
  it('lists the modes in the core order, the one in force disabled, with what each allows', async () => {
    await open({ agent_mode_list: () => listWith('plan') });
    expect(screen.getByRole('heading').textContent).toBe('Выбор режима агента');
    expect(cards().map((c) => c.textContent)).toEqual([
      'ПланАгент только читает, анализирует и планирует. Никаких изменений в системе.Только чтение и анализ',
      'РаботаАгент работает: читает, пишет, запускает программы и управляет окнами.Разрешает действия: запись, запуск, управление',
    ]);
    expect(cardStates()).toEqual(['agent-mode-card active disabled', 'agent-mode-card']);
    expect(current()).toBe('Текущий режим: ПланАгент может только читать и анализировать');
  });

  it('sets the clicked mode, disabling every card meanwhile, and shows the answer', async () => {
    const answer = deferred();
    const bridge = await open({ agent_mode_list: () => listWith('plan'), agent_mode_set: () => answer.promise });
    fireEvent.click(cards()[1]);
    expect(bridge.callsOf('agent_mode_set')).toEqual([{ mode: 'build' }]);
    expect(cardStates()).toEqual(['agent-mode-card active disabled', 'agent-mode-card disabled']);

    await act(async () => answer.resolve(listWith('build')));
    expect(cardStates()).toEqual(['agent-mode-card', 'agent-mode-card active disabled']);
    expect(current()).toBe('Текущий режим: РаботаАгент может выполнять действия с учётом разрешений');
  });

  it('keeps the mode in force when setting fails and shows why; the next try clears the error', async () => {
    const answers: Array<() => unknown> = [() => Promise.reject('требуется вход в Kelno'), () => listWith('build')];
    await open({ agent_mode_list: () => listWith('plan'), agent_mode_set: () => answers.shift()!() });
    await act(async () => fireEvent.click(cards()[1]));
    expect(errorLine()).toBe('требуется вход в Kelno');
    expect(cardStates()).toEqual(['agent-mode-card active disabled', 'agent-mode-card']);

    await act(async () => fireEvent.click(cards()[1]));
    expect(errorLine()).toBeNull();
    expect(cardStates()).toEqual(['agent-mode-card', 'agent-mode-card active disabled']);
  });

  it.each([
    ['no mode in force', () => listWith(null), null, 'Текущий режим: —Агент может только читать и анализировать'],
    ['a failed listing', () => Promise.reject('требуется вход в Kelno'), 'требуется вход в Kelno', null],
  ])('with %s', async (_case, list, error, box) => {
    await open({ agent_mode_list: list });
    expect(errorLine()).toBe(error);
    expect(current()).toBe(box);
    expect(cards()).toHaveLength(error ? 0 : 2);
  });
});
