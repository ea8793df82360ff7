import { useEffect, useState } from 'react';
import { invoke } from '../../core/bridge';
import type { DeviceProfile } from '../../core/commands';
import { translate } from '../../core/i18n';
import type { Session } from '../../core/session';
import { errorText, useAction } from '../../ui/useAction';
import './AuthScreen.css';

type Profile = DeviceProfile;

type Mode = 'login' | 'register';

const PRIVATE_DATA_LEFT =
  'Аккаунт удалён, но его приватные файлы не удалось полностью очистить. Обратитесь к администратору устройства.';

const profileName = (p: Profile) => p.displayName || p.login;

/** The start page: sign-in, registration, guest entry and the accounts of this device. */
export default function AuthScreen({ onAuthenticated }: { onAuthenticated: (session: Session) => void }) {
  const [mode, setMode] = useState<Mode>('login');
  const [login, setLogin] = useState('');
  const [password, setPassword] = useState('');
  const [displayName, setDisplayName] = useState('');
  const [rememberMe, setRememberMe] = useState(false);
  const [rememberSupported, setRememberSupported] = useState(false);
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [profilesError, setProfilesError] = useState<string | null>(null);
  const [deleteTarget, setDeleteTarget] = useState<Profile | null>(null);
  const [deletePassword, setDeletePassword] = useState('');
  const form = useAction();
  const deletion = useAction();

  useEffect(() => {
    let alive = true;
    invoke('auth_remember_supported')
      .then((yes) => alive && setRememberSupported(yes === true))
      .catch(() => alive && setRememberSupported(false));
    invoke('auth_profiles_list')
      .then((list) => alive && setProfiles(list))
      .catch((e) => alive && setProfilesError(errorText(e)));
    return () => {
      alive = false;
    };
  }, []);

  const signIn = () =>
    form.run(async () => {
      const session =
        mode === 'login'
          ? await invoke('auth_login', { login, password, rememberMe })
          : await invoke('auth_register', { login, password, displayName });
      onAuthenticated(session);
    });

  // Not guarded by the busy flag: a guest may step in while a sign-in runs.
  const enterAsGuest = async () => {
    form.setError(null);
    try {
      onAuthenticated(await invoke('auth_guest'));
    } catch (e) {
      form.setError(errorText(e));
    }
  };

  const switchMode = () => {
    setMode((m) => (m === 'login' ? 'register' : 'login'));
    form.setError(null);
  };

  const openDeletion = (profile: Profile) => {
    setDeleteTarget(profile);
    setDeletePassword('');
    deletion.setError(null);
  };

  const closeDeletion = () => {
    setDeleteTarget(null);
    setDeletePassword('');
    deletion.setError(null);
  };

  const confirmDeletion = async () => {
    if (!deleteTarget || !deletePassword || deletion.busy) return;
    const ok = await deletion.run(async () => {
      const answer = await invoke('auth_profile_delete', {
        login: deleteTarget.login,
        password: deletePassword,
      });
      setProfiles((list) => list.filter((p) => p.login !== answer.login));
      setDeleteTarget(null);
      setDeletePassword('');
      setLogin((current) => (current === answer.login ? '' : current));
      form.setError(answer.privateDataRemoved === false ? translate(PRIVATE_DATA_LEFT) : null);
    });
    if (!ok) setDeletePassword('');
  };

  const registering = mode === 'register';
  const title = registering ? translate('Создать пользователя') : translate('Вход');

  return (
    <main className="auth-screen">
      <div className="auth-grid" aria-hidden="true" />
      {/* While the deletion dialogue is open nothing behind it takes focus or clicks. */}
      <section className="auth-card" inert={deleteTarget !== null}>
        <div className="auth-hero">
          <p className="auth-kicker">{translate('KELNO · локальная установка')}</p>
          <h1 className="brand-mark" data-glitch-text="KELNO">
            KELNO
          </h1>
          <p className="app-subtitle">{translate('локальный ИИ хелпер')}</p>
          <p className="auth-lead">
            {translate(
              'Личный ИИ-хелпер живёт на этой машине. Модели, память и профиль остаются локально, облако выключено.',
            )}
          </p>
          <ul className="auth-points">
            <li>{translate('Локальный запуск')}</li>
            <li>{translate('Без облака')}</li>
            <li>{translate('Профиль на устройстве')}</li>
          </ul>
          <p className="auth-status">
            <span className="status-led" aria-hidden="true" />
            {translate('система готова')}
          </p>
        </div>

        <div className="auth-form">
          <p className="auth-kicker">{translate('Вход в профиль')}</p>
          <h2>{title}</h2>
          {registering && (
            <input
              value={displayName}
              placeholder={translate('Имя')}
              onChange={(e) => setDisplayName(e.target.value)}
            />
          )}
          <input
            value={login}
            placeholder="login"
            autoComplete="username"
            onChange={(e) => setLogin(e.target.value)}
          />
          <input
            type="password"
            value={password}
            placeholder={translate('Пароль')}
            autoComplete={registering ? 'new-password' : 'current-password'}
            onChange={(e) => setPassword(e.target.value)}
          />
          {!registering && rememberSupported && (
            <label className="auth-remember">
              <input type="checkbox" checked={rememberMe} onChange={(e) => setRememberMe(e.target.checked)} />
              {translate('Запомнить меня')}
            </label>
          )}
          {form.error && <p className="error">{form.error}</p>}
          <button type="button" className="auth-submit" disabled={form.busy} onClick={signIn}>
            {registering ? translate('Создать пользователя') : translate('Войти')}
          </button>
          <button type="button" className="link" onClick={switchMode}>
            {registering ? translate('Уже есть пользователь') : translate('Создать пользователя')}
          </button>
          <button type="button" className="link" onClick={enterAsGuest}>
            {translate('Войти как гость')}
          </button>
          {profilesError && <p className="muted small">{profilesError}</p>}
          {!registering && profiles.length > 0 && (
            <section className="auth-profiles">
              <h3>{translate('Профили на этом устройстве')}</h3>
              <ul>
                {profiles.map((p) => (
                  <li key={p.login} className="auth-profile">
                    <button type="button" className="auth-profile-pick" onClick={() => setLogin(p.login)}>
                      <span className="auth-profile-name">{profileName(p)}</span>
                      <span className="auth-profile-login muted small">{p.login}</span>
                    </button>
                    <button type="button" className="link auth-profile-delete" onClick={() => openDeletion(p)}>
                      {translate('Удалить профиль')}
                    </button>
                  </li>
                ))}
              </ul>
            </section>
          )}
        </div>
      </section>

      {deleteTarget && (
        <div className="auth-dialog-backdrop">
          <div className="auth-dialog" role="dialog" aria-modal="true" aria-labelledby="auth-dialog-title">
            <h2 id="auth-dialog-title">
              {translate('Удалить профиль')}: {profileName(deleteTarget)}
            </h2>
            <p>
              {translate(
                'Будут удалены аккаунт и его настройки, память, вложения и навыки. Общие модели и runtime останутся.',
              )}
            </p>
            <label className="auth-dialog-field">
              {translate('Для подтверждения введите пароль этого профиля')}
              <input
                type="password"
                autoFocus
                autoComplete="current-password"
                value={deletePassword}
                onChange={(e) => setDeletePassword(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') void confirmDeletion();
                }}
              />
            </label>
            {deletion.error && (
              <p className="error" role="alert">
                {deletion.error}
              </p>
            )}
            <div className="auth-dialog-actions">
              <button type="button" className="secondary" disabled={deletion.busy} onClick={closeDeletion}>
                {translate('Отмена')}
              </button>
              <button
                type="button"
                className="danger"
                disabled={deletion.busy || !deletePassword}
                onClick={confirmDeletion}
              >
                {deletion.busy ? translate('Удаляем…') : translate('Удалить аккаунт навсегда')}
              </button>
            </div>
          </div>
        </div>
      )}
    </main>
  );
}
