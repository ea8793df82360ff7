// Accounts through the real window program: register, sign out, sign in
// with "remember me", and a restart that restores the remembered user.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Driver } from './webdriver.mjs';

const binary = process.env.KELNO_BIN;
assert.ok(binary, 'KELNO_BIN must be set (scripts/run-e2e.sh does)');

let driver;
before(async () => { driver = await Driver.start(); });
after(() => driver?.stop());

const login = `e2e.user_${process.pid}`;
const password = 'correct horse battery';

async function ok(session, command, args) {
  const outcome = await session.invoke(command, args);
  assert.ok(outcome.ok, `${command}: ${outcome.error}`);
  return outcome.value;
}

describe('accounts', () => {
  test('register, log out, log in remembered, restart restores the user', async () => {
    let session = await driver.openProgram(binary);
    try {
      const registered = await ok(session, 'auth_register',
        { login: `  ${login.toUpperCase()} `, password, displayName: 'Проверка E2E' });
      assert.equal(registered.user.login, login);
      assert.equal(registered.user.displayName, 'Проверка E2E');
      assert.match(registered.token, /^[0-9a-f]{64}$/);
      assert.equal(registered.rememberMe, false);

      assert.deepEqual(await session.invoke('auth_guest'),
        { ok: false, error: 'сначала завершите текущую сессию' });
      assert.equal(await ok(session, 'auth_logout', { token: registered.token }), null);
      assert.deepEqual(await session.invoke('auth_session'),
        { ok: false, error: 'сохранённая сессия не найдена' });

      const profiles = await ok(session, 'auth_profiles_list');
      assert.ok(profiles.some((p) => p.login === login && p.displayName === 'Проверка E2E'));

      assert.deepEqual(await session.invoke('auth_login', { login, password: 'wrong password', rememberMe: true }),
        { ok: false, error: 'неверный login или пароль' });
      const signedIn = await ok(session, 'auth_login', { login, password, rememberMe: true });
      assert.equal(signedIn.user.id, registered.user.id);
      assert.equal(signedIn.rememberMe, true);
    } finally {
      await session.end();
    }

    // A new process knows nobody until it restores the remembered session.
    session = await driver.openProgram(binary);
    try {
      const restored = await ok(session, 'auth_session');
      assert.equal(restored.user.login, login);
      assert.equal(restored.rememberMe, true);
      assert.equal(await ok(session, 'auth_logout', { token: restored.token }), null);
    } finally {
      await session.end();
    }
  });
});
