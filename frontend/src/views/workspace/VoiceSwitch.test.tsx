import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { VoiceStatus } from '../../core/commands';
import { deferred, installBridge, type Handler } from '../../testing/fakeBridge';
import VoiceSwitch from './VoiceSwitch';

const OFF: VoiceStatus = { on: false, listening: false, weight_mb: null };
const ON: VoiceStatus = { on: true, listening: false, weight_mb: 512 };

const unavailable = (name: string): Handler => () => {
  throw `команда ${name} пока недоступна`;
};

/** A settings record as settings_get answers it, with the voice choice given. */
const settings = (enabled: boolean) => ({
  revision: 'r7',
  design: 'dark',
  voice: { enabled, auto_load: enabled, language: 'ru', speed: 1 },
});

async function show(handlers: Record<string, Handler>) {
  const bridge = installBridge({ voice_hotkey_enable: () => 'Ctrl+H', settings_get: () => settings(false), ...handlers });
  const view = render(<VoiceSwitch />);
  await act(async () => {});
  return { bridge, view };
}

const chip = () => screen.getByRole('button') as HTMLButtonElement;
/** What the switch shows, left to right: the chip, the hotkey, the memory and the failure mark. */
const shown = () => [...document.querySelectorAll('.voice-row > *')].map((el) => el.textContent);
const called = (bridge: { calls: Array<[string, unknown]> }) =>
  bridge.calls.map(([cmd]) => cmd).filter((cmd) => !cmd.startsWith('plugin:'));

afterEach(() => {
  cleanup();
  delete window.__KELNO_BRIDGE__;
});

describe('VoiceSwitch without the voice commands in the core', () => {
  it('shows what the core answered and still lets the user try again', async () => {
    const { bridge } = await show({ voice_status: unavailable('voice_status'), voice_enable: unavailable('voice_enable') });
    expect(shown()).toEqual(['включить голос', 'не вышло']);
    expect(document.querySelector('.voice-failed')!.getAttribute('title')).toBe('команда voice_status пока недоступна');
    expect(chip().disabled).toBe(false);

    fireEvent.click(chip());
    await act(async () => {});
    expect(document.querySelector('.voice-failed')!.getAttribute('title')).toBe('команда voice_enable пока недоступна');
    expect(chip().disabled).toBe(false);
    expect(called(bridge)).toEqual(['voice_status', 'voice_enable']);
  });
});

describe('VoiceSwitch when it first shows', () => {
  it.each([
    ['recognition already on', ON, false, ['voice_status', 'voice_hotkey_enable'], ['голос включён', 'Ctrl+H', '512 МБ']],
    ['voice off in the settings', OFF, false, ['voice_status', 'voice_hotkey_enable', 'settings_get'], ['включить голос', 'Ctrl+H']],
    [
      'voice on in the settings',
      OFF,
      true,
      ['voice_status', 'voice_hotkey_enable', 'settings_get', 'voice_enable'],
      ['голос включён', 'Ctrl+H', '512 МБ'],
    ],
  ])('with %s', async (_case, status, enabled, calls, view) => {
    const { bridge } = await show({
      voice_status: () => status,
      settings_get: () => settings(enabled),
      voice_enable: () => ON,
    });
    expect(called(bridge)).toEqual(calls);
    expect(shown()).toEqual(view);
  });

  it('drops the answers that arrive after it has gone', async () => {
    const status = deferred<VoiceStatus>();
    const { bridge, view } = await show({ voice_status: () => status.promise, settings_get: () => settings(true) });
    expect(screen.getByText('голос: …')).toBeTruthy();
    view.unmount();
    await act(async () => status.resolve(OFF));
    expect(called(bridge)).toEqual(['voice_status']);
    expect(bridge.listening()).toEqual([]);
  });
});

describe('VoiceSwitch on "tray:voice"', () => {
  it.each([
    ['on without a memory figure', OFF, true, ['голос включён', 'Ctrl+H', '143 МБ']],
    ['on with the figure it holds', { ...OFF, weight_mb: 300 }, true, ['голос включён', 'Ctrl+H', '300 МБ']],
    ['off', ON, false, ['включить голос', 'Ctrl+H']],
  ])('%s', async (_case, status, payload, view) => {
    const { bridge } = await show({ voice_status: () => status });
    act(() => bridge.fire('tray:voice', payload));
    expect(shown()).toEqual(view);
  });
});

describe('VoiceSwitch clicks', () => {
  it.each([
    ['turns voice on', OFF, ['voice_enable', 'voice_hotkey_enable'], ON, true, 'голос включён'],
    ['turns voice off, past a hotkey that will not stop', ON, ['voice_hotkey_disable', 'voice_disable'], OFF, false, 'включить голос'],
  ])('%s and keeps the choice in the settings', async (_case, before, steps, after, choice, label) => {
    const turn = deferred<VoiceStatus>();
    const { bridge } = await show({
      voice_status: () => before,
      voice_enable: () => turn.promise,
      voice_disable: () => turn.promise,
      voice_hotkey_disable: unavailable('voice_hotkey_disable'),
      settings_save: () => {
        throw 'настройки не записались: диск полон';
      },
    });
    const start = bridge.calls.length;
    fireEvent.click(chip());
    expect([chip().textContent, chip().disabled]).toEqual(['…', true]);
    await act(async () => turn.resolve(after));

    expect(bridge.calls.slice(start).map(([cmd]) => cmd)).toEqual([...steps, 'settings_get', 'settings_save']);
    const saved = bridge.callsOf('settings_save')[0].settings;
    expect([saved.revision, saved.design, saved.voice]).toEqual([
      'r7',
      'dark',
      { enabled: choice, auto_load: choice, language: 'ru', speed: 1 },
    ]);
    // Neither the hotkey nor the save failing shows: only the voice commands do.
    expect([chip().textContent, chip().disabled, document.querySelector('.voice-failed')]).toEqual([label, false, null]);
  });
});
