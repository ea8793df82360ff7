import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import App from './App';

function withSessionAnswer(result: Promise<unknown>) {
  const invoke = vi.fn(() => result);
  window.__KELNO_BRIDGE__ = { windowLabel: 'main', invoke, transformCallback: () => 1, unregisterCallback: () => {} };
  return invoke;
}

afterEach(() => {
  cleanup();
  delete window.__KELNO_BRIDGE__;
  localStorage.clear();
});

describe('App start', () => {
  it('shows the session check, drops a stored token and asks for the session', async () => {
    localStorage.setItem('kelno-session-token', 'stale');
    let settle!: (v: unknown) => void;
    const invoke = withSessionAnswer(new Promise((r) => (settle = r)));
    render(<App />);
    const main = screen.getByRole('main');
    expect(main.className).toBe('auth-screen');
    expect(main.textContent).toBe('Проверяем сессию…');
    expect(invoke).toHaveBeenCalledWith('auth_session', {});
    expect(localStorage.getItem('kelno-session-token')).toBeNull();
    await act(async () => settle({ user: { id: '1', login: 'анна', displayName: 'Анна' }, token: 't', rememberMe: false }));
    expect(await screen.findByText('Анна')).toBeTruthy();
  });

  it('treats a failed session check as nobody signed in', async () => {
    withSessionAnswer(Promise.reject('сохранённая сессия не найдена'));
    render(<App />);
    expect(await screen.findByText('Kelno')).toBeTruthy();
    expect(screen.queryByText('сохранённая сессия не найдена')).toBeNull();
  });
});
