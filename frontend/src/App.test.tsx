import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import App, { checkSession, type AppProps } from './App';
import { getLanguage, setLanguage, translate } from './core/i18n';
import { deferred, installBridge, type Handler } from './testing/fakeBridge';
import { stoppedModel } from './testing/modelStatus';

const ANNA = { user: { id: '1', login: 'анна', displayName: 'Анна' }, token: 't'.repeat(64), rememberMe: false };
const GUEST = { user: { id: 'guest-1', login: 'guest', displayName: 'Гость' }, token: 'g'.repeat(64), rememberMe: false };
const NO_SESSION = () => Promise.reject('сохранённая сессия не найдена');

function start(handlers: Record<string, Handler>, label = 'main', props: AppProps = {}) {
  const bridge = installBridge(
    {
      settings_get: () => Promise.reject('требуется вход в Kelno'),
      auth_remember_supported: () => true,
      auth_profiles_list: () => [],
      // An installation without data of an older version.
      legacy_migration_preview: () => ({ pending: false, alreadyDecided: false, guest: false, categories: [] }),
      // The workspace shows once the model's status is known.
      model_status: () => stoppedModel,
      ...handlers,
    },
    label,
  );
  render(<App {...props} />);
  return bridge;
}

// The workspace's logout button, in either language.
const logoutButton = () => screen.queryByRole('button', { name: /^(Выйти|Sign out)$/ });

// What the page shows, as one word per state.
function shown(): string {
  if (document.querySelector('.build-splash')) return 'animation';
  if (document.querySelector('.auth-card')) return 'start page';
  if (logoutButton()) return 'workspace';
  return screen.queryByRole('main')?.textContent ?? '';
}

const root = document.documentElement;

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete window.__KELNO_BRIDGE__;
  localStorage.clear();
  root.dataset.design = 'dark';
  delete root.dataset.mode;
  setLanguage('ru');
});

describe('App start', () => {
  it('shows the session check, drops a stored token and asks for the session', async () => {
    localStorage.setItem('kelno-session-token', 'stale');
    const answer = deferred();
    const bridge = start({ auth_session: () => answer.promise });
    const main = screen.getByRole('main');
    expect(main.className).toBe('auth-screen');
    expect(main.textContent).toBe('Проверяем сессию…');
    expect(bridge.callsOf('auth_session')).toEqual([{}]);
    expect(localStorage.getItem('kelno-session-token')).toBeNull();
    await act(async () => answer.resolve(ANNA));
    expect(await screen.findByText('Анна')).toBeTruthy();
  });

  // storage: the welcome animation switch in local storage ("throws": the
  // storage cannot be read); then the states the page passes through.
  it.each([
    ['a signed-in or restored session', () => ANNA, undefined, ['workspace']],
    ['a failed session check, animation on', NO_SESSION, undefined, ['animation', 'start page']],
    ['a failed session check, animation "on"', NO_SESSION, 'on', ['animation', 'start page']],
    ['a failed session check, animation "off"', NO_SESSION, 'off', ['start page']],
    ['a session while the animation is on', () => ANNA, 'on', ['workspace']],
    ['no session and an unreadable storage', NO_SESSION, 'throws', ['animation', 'start page']],
  ])('%s', async (_case, session, storage, states) => {
    if (storage === 'throws') {
      vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
        throw new DOMException('denied', 'SecurityError');
      });
    } else if (storage) {
      localStorage.setItem('kelno-welcome-animation', storage);
    }
    start({ auth_session: session });
    const seen: string[] = [];
    for (const state of states) {
      await waitFor(() => expect(shown()).toBe(state));
      seen.push(state);
      if (state === 'animation') fireEvent.keyDown(window, { key: 'Escape' });
    }
    expect(seen).toEqual(states);
    expect(screen.queryByText('сохранённая сессия не найдена')).toBeNull();
  });

  it('goes from the start page to the workspace with the answer of a sign-in or a guest entry', async () => {
    localStorage.setItem('kelno-welcome-animation', 'off');
    start({ auth_session: NO_SESSION, auth_guest: () => GUEST });
    fireEvent.click(await screen.findByRole('button', { name: 'Войти как гость' }));
    await waitFor(() => expect(shown()).toBe('workspace'));
    expect(document.body.textContent).toContain('Гость');
  });
});

describe('App with the session checked before it is drawn', () => {
  it('takes the check index.html sent, once, and asks the core itself after that', async () => {
    localStorage.setItem('kelno-session-token', 'stale');
    const bridge = installBridge({ auth_session: NO_SESSION });
    window.__KELNO_SESSION_CHECK__ = Promise.resolve(ANNA);
    expect(await checkSession()).toEqual(ANNA);
    expect(bridge.callsOf('auth_session')).toEqual([]);
    expect(localStorage.getItem('kelno-session-token')).toBeNull();
    expect(await checkSession()).toBeNull();
    expect(bridge.callsOf('auth_session')).toEqual([{}]);
    // A check that failed early counts as no session, like a later one.
    window.__KELNO_SESSION_CHECK__ = Promise.reject(new Error('сохранённая сессия не найдена'));
    expect(await checkSession()).toBeNull();
  });

  it.each([
    ['no session, animation on', null, undefined, 'animation'],
    ['no session, animation off', null, 'off', 'start page'],
    ['a session', ANNA, undefined, 'workspace'],
  ] as const)('draws the answer at once without asking again: %s', async (_case, checked, storage, state) => {
    if (storage) localStorage.setItem('kelno-welcome-animation', storage);
    const bridge = start({ auth_session: () => ANNA }, 'main', { checked });
    if (state !== 'workspace') expect(shown()).toBe(state);
    await waitFor(() => expect(shown()).toBe(state));
    expect(bridge.callsOf('auth_session')).toEqual([]);
  });
});

describe('App design', () => {
  it.each([
    ['a design and pro mode', () => ({ design: 'cyberpunk', interface_mode: 'pro' }), 'cyberpunk', 'pro'],
    ['an empty design and another mode', () => ({ design: '', interface_mode: 'expert' }), 'dark', 'novice'],
    ['a failure before sign-in', () => Promise.reject('требуется вход в Kelno'), 'dark', undefined],
  ])('takes the account settings: %s', async (_case, settings, design, mode) => {
    start({ auth_session: () => ANNA, settings_get: settings });
    await screen.findByText('Анна');
    await waitFor(() => expect([root.dataset.design, root.dataset.mode]).toEqual([design, mode]));
  });

  it('follows "settings:design" while it lives, ignoring empty payloads, and stops listening when it goes', async () => {
    const late = deferred();
    const bridge = start({ auth_session: () => ANNA, settings_get: () => late.promise });
    await waitFor(() => expect(bridge.listening()).toEqual(['settings:design']));

    for (const [payload, design] of [
      ['web20', 'web20'],
      ['', 'web20'],
      [null, 'web20'],
      ['systemshock', 'systemshock'],
    ] as const) {
      act(() => bridge.fire('settings:design', payload));
      expect(root.dataset.design).toBe(design);
    }

    cleanup();
    expect(bridge.listening()).toEqual([]);
    bridge.fire('settings:design', 'light');
    await act(async () => late.resolve({ design: 'light', interface_mode: 'pro' }));
    expect([root.dataset.design, root.dataset.mode]).toEqual(['systemshock', undefined]);
  });
});

describe('App design registration', () => {
  it('undoes a registration that answers only after the page has gone', async () => {
    const registered = deferred();
    const bridge = start({ auth_session: () => ANNA, 'plugin:event|listen': () => registered.promise });
    cleanup();
    await act(async () => registered.resolve(null));
    expect(bridge.listening()).toEqual([]);
  });
});

describe('App logout', () => {
  it('returns to the start page at once, without the animation, and drops a stored token', async () => {
    const bridge = start({ auth_session: () => ANNA, auth_logout: () => null });
    const logout = await screen.findByRole('button', { name: 'Выйти' });
    localStorage.setItem('kelno-session-token', 'stale');
    fireEvent.click(logout);
    await waitFor(() => expect(shown()).toBe('start page'));
    expect(bridge.callsOf('auth_logout')).toEqual([{ token: ANNA.token }]);
    expect(localStorage.getItem('kelno-session-token')).toBeNull();
  });

  it('keeps the workspace and writes "logout failed" to the console when the core refuses', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    start({ auth_session: () => ANNA, auth_logout: () => Promise.reject('токен не соответствует активной сессии') });
    fireEvent.click(await screen.findByRole('button', { name: 'Выйти' }));
    await waitFor(() => expect(error).toHaveBeenCalledWith('logout failed', 'токен не соответствует активной сессии'));
    expect(shown()).toBe('workspace');
  });
});

describe('window routing', () => {
  // Each window shows its view alone: no workspace frame, no logout button.
  it.each([
    ['rag', null, 'RagWindow'],
    ['agent_select', null, 'Выбор режима агента'],
    ['models', 'app-shell models-window', 'Локальная библиотека GGUF'],
    ['agent', 'app-shell agent-window', 'Agent'],
  ])('"%s" shows only its view, framed by %s', async (label, frame, text) => {
    start(
      {
        auth_session: () => ANNA,
        settings_get: () => ({ design: 'light', interface_mode: 'novice', language: 'en' }),
        agent_mode_list: () => ({ current_mode: 'plan', modes: [] }),
      },
      label,
    );
    await screen.findByText(text);
    expect(logoutButton()).toBeNull();
    expect(screen.queryByRole('main')?.className ?? null).toBe(frame);
    // The design reaches every window; the language is the main window's business.
    expect(root.dataset.design).toBe('light');
    expect(getLanguage()).toBe('ru');
  });

  it.each(['main', 'settings'])('"%s" shows the workspace, which takes the account language', async (label) => {
    start({ auth_session: () => ANNA, settings_get: () => ({ design: 'dark', language: 'en' }) }, label);
    await screen.findByText('Анна');
    expect(shown()).toBe('workspace');
    await waitFor(() => expect(getLanguage()).toBe('en'));
    expect(root.lang).toBe('en');
    // Drawn again in the new language.
    expect(logoutButton()!.textContent).toBe(translate('Выйти'));
  });

  it('shows the start page in a secondary window while nobody is signed in', async () => {
    localStorage.setItem('kelno-welcome-animation', 'off');
    start({ auth_session: NO_SESSION }, 'models');
    await waitFor(() => expect(shown()).toBe('start page'));
  });
});
