import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import AuthScreen from './AuthScreen';
import { deferred, installBridge, type Handler } from '../../testing/fakeBridge';

const ANNA = { login: 'anna', displayName: 'Анна' };
const BORIS = { login: 'boris', displayName: '' };
const SESSION = { user: { id: 'u1', login: 'anna', displayName: 'Анна' }, token: 'f'.repeat(64), rememberMe: false };

async function openScreen(handlers: Record<string, Handler> = {}) {
  const bridge = installBridge({
    auth_remember_supported: () => true,
    auth_profiles_list: () => [ANNA, BORIS],
    ...handlers,
  });
  const onAuthenticated = vi.fn();
  render(<AuthScreen onAuthenticated={onAuthenticated} />);
  await act(async () => {});
  return { bridge, onAuthenticated };
}

const field = (placeholder: string) => screen.queryByPlaceholderText(placeholder) as HTMLInputElement | null;
const type = (placeholder: string, value: string) => fireEvent.change(field(placeholder)!, { target: { value } });
const button = (name: string) => screen.getByRole('button', { name });
const heading = () => screen.getByRole('heading', { level: 2 }).textContent;
const formError = () => document.querySelector('.auth-form .error')?.textContent ?? null;
const rememberBox = () => screen.queryByRole('checkbox', { name: 'Запомнить меня' }) as HTMLInputElement | null;
const profileRows = () => [...document.querySelectorAll('.auth-profile')].map((row) => row.textContent);

afterEach(() => {
  cleanup();
  delete window.__KELNO_BRIDGE__;
});

describe('start page', () => {
  it('asks once on opening and shows the hero, the sign-in form and the profiles of this device', async () => {
    const { bridge } = await openScreen();
    expect(bridge.calls.map(([c]) => c)).toEqual(['auth_remember_supported', 'auth_profiles_list']);
    expect(screen.getByRole('main').className).toBe('auth-screen');
    const mark = document.querySelector('.auth-hero .brand-mark')!;
    expect([mark.textContent, mark.getAttribute('data-glitch-text')]).toEqual(['KELNO', 'KELNO']);
    expect(heading()).toBe('Вход');
    expect(field('Имя')).toBeNull();
    expect(field('login')!.autocomplete).toBe('username');
    expect(field('Пароль')!.autocomplete).toBe('current-password');
    expect(screen.getByText('Профили на этом устройстве')).toBeTruthy();
    // A profile without a name shows its login in the name's place.
    expect(profileRows()).toEqual(['АннаannaУдалить профиль', 'borisborisУдалить профиль']);
  });

  it.each([
    ['true', () => true, true],
    ['false', () => false, false],
    ['a failure', () => Promise.reject('нет DPAPI'), false],
  ])('offers "Запомнить меня" when auth_remember_supported answers %s: %s', async (_answer, handler, offered) => {
    await openScreen({ auth_remember_supported: handler });
    expect(rememberBox() !== null).toBe(offered);
    expect(screen.queryByText('нет DPAPI')).toBeNull();
  });

  it('switches between sign-in and registration, keeping what was typed and clearing the error', async () => {
    await openScreen({ auth_login: () => Promise.reject('неверный login или пароль') });
    type('login', ' Anna ');
    type('Пароль', 'секрет');
    await act(async () => fireEvent.click(button('Войти')));
    expect(formError()).toBe('неверный login или пароль');

    fireEvent.click(button('Создать пользователя'));
    expect(heading()).toBe('Создать пользователя');
    expect(formError()).toBeNull();
    expect([field('login')!.value, field('Пароль')!.value]).toEqual([' Anna ', 'секрет']);
    expect(field('Пароль')!.autocomplete).toBe('new-password');
    expect(field('Имя')).not.toBeNull();
    expect(rememberBox()).toBeNull();
    expect(document.querySelector('.auth-profiles')).toBeNull();

    fireEvent.click(button('Уже есть пользователь'));
    expect(heading()).toBe('Вход');
    expect(field('Имя')).toBeNull();
    expect(rememberBox()).not.toBeNull();
    expect(document.querySelector('.auth-profiles')).not.toBeNull();
  });

  it.each([
    ['login', 'Войти', 'auth_login', { login: ' Anna ', password: ' p w ', rememberMe: true }],
    ['register', 'Создать пользователя', 'auth_register', { login: ' Anna ', password: ' p w ', displayName: ' Анна ' }],
  ])('in mode %s the main button sends the fields exactly as typed', async (mode, label, command, args) => {
    const answer = deferred();
    const { bridge, onAuthenticated } = await openScreen({ [command]: () => answer.promise });
    if (mode === 'register') {
      fireEvent.click(button('Создать пользователя'));
      type('Имя', ' Анна ');
    } else {
      fireEvent.click(rememberBox()!);
    }
    type('login', ' Anna ');
    type('Пароль', ' p w ');

    const main = document.querySelector('.auth-submit') as HTMLButtonElement;
    expect(main.textContent).toBe(label);
    fireEvent.click(main);
    expect(main.disabled).toBe(true);
    fireEvent.click(main);
    expect(bridge.callsOf(command)).toEqual([args]);

    await act(async () => answer.resolve(SESSION));
    expect(onAuthenticated).toHaveBeenCalledWith(SESSION);
  });

  it('shows a failed sign-in as the core wrote it and lets the user try again', async () => {
    const answers = [deferred(), deferred()];
    let call = 0;
    const { onAuthenticated } = await openScreen({ auth_login: () => answers[call++].promise });
    type('login', 'anna');
    const main = document.querySelector('.auth-submit') as HTMLButtonElement;

    fireEvent.click(main);
    await act(async () => answers[0].reject('сначала завершите текущую сессию'));
    expect(formError()).toBe('сначала завершите текущую сессию');
    expect(main.disabled).toBe(false);
    expect(field('login')!.value).toBe('anna');

    fireEvent.click(main);
    expect(formError()).toBeNull();
    await act(async () => answers[1].resolve(SESSION));
    expect(onAuthenticated).toHaveBeenCalledWith(SESSION);
  });

  it('enters as a guest even while a sign-in runs; a refusal goes to the error line', async () => {
    const guest = { user: { id: 'guest-1', login: 'guest', displayName: 'Гость' }, token: 'g', rememberMe: false };
    let refuse = true;
    const { onAuthenticated } = await openScreen({
      auth_login: () => new Promise(() => {}),
      auth_guest: () => (refuse ? Promise.reject('сначала завершите текущую сессию') : guest),
    });
    fireEvent.click(document.querySelector('.auth-submit')!);
    await act(async () => fireEvent.click(button('Войти как гость')));
    expect(formError()).toBe('сначала завершите текущую сессию');
    refuse = false;
    await act(async () => fireEvent.click(button('Войти как гость')));
    expect(onAuthenticated).toHaveBeenCalledWith(guest);
  });

  it('does nothing on Enter in the sign-in fields', async () => {
    const { bridge } = await openScreen({ auth_login: () => SESSION });
    type('login', 'anna');
    fireEvent.keyDown(field('Пароль')!, { key: 'Enter' });
    expect(bridge.callsOf('auth_login')).toEqual([]);
  });

  it('fills only the login field from a chosen profile', async () => {
    await openScreen();
    type('login', 'x');
    type('Пароль', 'secret');
    fireEvent.click(screen.getByText('Анна').closest('button')!);
    expect([field('login')!.value, field('Пароль')!.value]).toEqual(['anna', 'secret']);
  });

  it.each([
    ['a failing list shows its error, and no profile section', () => Promise.reject('база аккаунтов недоступна'), 'база аккаунтов недоступна'],
    ['an empty list shows no profile section', () => [], null],
  ])('%s', async (_case, handler, muted) => {
    await openScreen({ auth_profiles_list: handler });
    expect(document.querySelector('.auth-form .muted')?.textContent ?? null).toBe(muted);
    expect(document.querySelector('.auth-profiles')).toBeNull();
    expect(button('Войти')).toBeTruthy();
  });
});

describe('profile deletion', () => {
  const dialog = () => screen.queryByRole('dialog');
  const dialogPassword = () => dialog()!.querySelector('input') as HTMLInputElement;
  const behindDialogue = () => document.querySelector('.auth-card') as HTMLElement;
  const confirm = () => (dialog() ? (dialog()!.querySelectorAll('button')[1] as HTMLButtonElement) : null);

  async function openDialog(answer: Handler, typedLogin: string, profile = ANNA) {
    const opened = await openScreen({ auth_profile_delete: answer });
    type('login', typedLogin);
    const row = [...document.querySelectorAll('.auth-profile')].find((r) => r.textContent!.includes(profile.login))!;
    fireEvent.click(row.querySelector('.auth-profile-delete')!);
    return opened;
  }

  it('opens for the chosen profile with an empty, focused password and no way to confirm yet', async () => {
    const { bridge } = await openDialog(() => ({}), '');
    expect(dialog()!.getAttribute('aria-modal')).toBe('true');
    expect(behindDialogue().inert).toBe(true);
    expect(screen.getByRole('heading', { name: 'Удалить профиль: Анна' })).toBeTruthy();
    expect(screen.getByLabelText('Для подтверждения введите пароль этого профиля')).toBe(dialogPassword());
    expect(document.activeElement).toBe(dialogPassword());
    expect(dialogPassword().value).toBe('');
    expect(confirm()!.textContent).toBe('Удалить аккаунт навсегда');
    expect(confirm()!.disabled).toBe(true);
    fireEvent.keyDown(dialogPassword(), { key: 'Enter' });
    expect(bridge.callsOf('auth_profile_delete')).toEqual([]);
  });

  // typed: the login in the form's field; then what stays in it, the rows
  // left, and the form's error line.
  it.each([
    ['success, the typed login was the deleted one', { login: 'anna', privateDataRemoved: true }, 'anna', '', null],
    ['success, another login typed', { login: 'anna', privateDataRemoved: true }, 'boris', 'boris', null],
    [
      'success with private files left behind',
      { login: 'anna', privateDataRemoved: false },
      'anna',
      '',
      'Аккаунт удалён, но его приватные файлы не удалось полностью очистить. Обратитесь к администратору устройства.',
    ],
  ])('%s', async (_case, answer, typed, loginAfter, errorAfter) => {
    const pending = deferred();
    const { bridge } = await openDialog(() => pending.promise, typed);
    fireEvent.change(dialogPassword(), { target: { value: 'пароль анны' } });
    fireEvent.keyDown(dialogPassword(), { key: 'Enter' });
    expect(bridge.callsOf('auth_profile_delete')).toEqual([{ login: 'anna', password: 'пароль анны' }]);
    expect(confirm()!.textContent).toBe('Удаляем…');
    expect(confirm()!.disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Отмена' }) as HTMLButtonElement).disabled).toBe(true);

    await act(async () => pending.resolve(answer));
    expect(dialog()).toBeNull();
    expect(profileRows()).toEqual(['borisborisУдалить профиль']);
    expect(field('login')!.value).toBe(loginAfter);
    expect(formError()).toBe(errorAfter);
  });

  it('keeps the dialogue open on a failure, shows the error and empties the password for another try', async () => {
    let attempt = 0;
    await openDialog(() => (++attempt === 1 ? Promise.reject('неверный login или пароль') : { login: 'anna', privateDataRemoved: true }), 'anna');
    fireEvent.change(dialogPassword(), { target: { value: 'не тот' } });
    await act(async () => fireEvent.click(confirm()!));
    expect(screen.getByRole('alert').textContent).toBe('неверный login или пароль');
    expect(dialogPassword().value).toBe('');
    expect(confirm()!.textContent).toBe('Удалить аккаунт навсегда');
    expect(profileRows()).toHaveLength(2);

    fireEvent.change(dialogPassword(), { target: { value: 'верный' } });
    fireEvent.click(confirm()!);
    expect(screen.queryByRole('alert')).toBeNull();
    await waitFor(() => expect(dialog()).toBeNull());
  });

  it('closes on "Отмена" and opens fresh next time', async () => {
    await openDialog(() => Promise.reject('неверный login или пароль'), 'anna');
    fireEvent.change(dialogPassword(), { target: { value: 'x' } });
    await act(async () => fireEvent.click(confirm()!));
    fireEvent.change(dialogPassword(), { target: { value: 'y' } });
    fireEvent.click(button('Отмена'));
    expect(dialog()).toBeNull();
    expect(behindDialogue().inert).toBe(false);

    fireEvent.click(document.querySelectorAll('.auth-profile-delete')[1]);
    expect(screen.getByRole('heading', { name: 'Удалить профиль: boris' })).toBeTruthy();
    expect(dialogPassword().value).toBe('');
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
