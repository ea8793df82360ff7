import { useCallback, useEffect, useState } from 'react';
import AuthScreen from './views/auth/AuthScreen';
import BuildSplash from './views/splash/BuildSplash';
import { invoke, listen } from './core/bridge';
import { translate } from './core/i18n';
import MigrationGate from './views/migration/MigrationGate';
import { SESSION_TOKEN_KEY, type Session } from './core/session';
import { applyDesign, applyInterfaceMode } from './core/theme';
import { welcomeAnimationEnabled } from './views/splash/welcome';
import type { WorkspaceProps } from './views/workspace/Workspace';
import { onDemand } from './ui/onDemand';

// The workspace is fetched only once somebody is signed in.
const Workspace = onDemand<WorkspaceProps>(
  () => import('./views/workspace/Workspace'),
  () => <Notice text="Открываем рабочее пространство…" />,
);

declare global {
  interface Window {
    /** The session check index.html sent before the page's code had loaded. */
    __KELNO_SESSION_CHECK__?: Promise<unknown>;
  }
}

function dropStoredToken() {
  try {
    localStorage.removeItem(SESSION_TOKEN_KEY);
  } catch {
    // Storage may be unavailable; there is nothing to drop then.
  }
}

// The design of the signed-in account, and its later changes from any window.
function useDesign() {
  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | undefined;
    invoke('settings_get')
      .then((settings) => {
        if (!alive) return;
        applyDesign(settings.design);
        applyInterfaceMode(settings.interface_mode);
      })
      .catch(() => {
        // Nobody signed in yet: the page keeps its initial design.
      });
    void listen<unknown>('settings:design', (event) => {
      if (alive) applyDesign(event.payload);
    }).then((undo) => {
      if (alive) unlisten = undo;
      else undo();
    });
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);
}

function Notice({ text }: { text: string }) {
  return (
    <main className="auth-screen">
      <p>{translate(text)}</p>
    </main>
  );
}

/**
 * Drops a stored token and asks the core for the session to resume: the
 * signed-in or remembered one, or null when there is none.
 */
export function checkSession(): Promise<Session | null> {
  dropStoredToken();
  // index.html sends the check as the page starts; its answer is taken once.
  const early = window.__KELNO_SESSION_CHECK__ as Promise<Session> | undefined;
  delete window.__KELNO_SESSION_CHECK__;
  return (early ?? invoke('auth_session')).then(
    (s) => s,
    () => null,
  );
}

export interface AppProps {
  /** The session check's answer when it was made before the page was drawn; absent, the page makes it. */
  checked?: Session | null;
}

export default function App({ checked }: AppProps) {
  const [checking, setChecking] = useState(checked === undefined);
  const [session, setSession] = useState<Session | null>(checked ?? null);
  const [animation, setAnimation] = useState(() => checked === null && welcomeAnimationEnabled());

  useDesign();

  // The workspace's module is fetched beside the migration check.
  useEffect(() => {
    if (session) Workspace.preload();
  }, [session]);

  useEffect(() => {
    if (checked !== undefined) return;
    let alive = true;
    void checkSession().then((s) => {
      if (!alive) return;
      setSession(s);
      setAnimation(!s && welcomeAnimationEnabled());
      setChecking(false);
    });
    return () => {
      alive = false;
    };
  }, [checked]);

  const signedIn = useCallback((s: Session) => setSession(s), []);
  const endAnimation = useCallback(() => setAnimation(false), []);

  const logout = useCallback(async () => {
    if (!session) return;
    try {
      await invoke('auth_logout', { token: session.token });
    } catch (error) {
      console.error('logout failed', error);
      return;
    }
    dropStoredToken();
    setSession(null);
    setAnimation(false);
  }, [session]);

  if (checking) return <Notice text="Проверяем сессию…" />;
  if (!session && animation) return <BuildSplash onDone={endAnimation} />;
  if (!session) return <AuthScreen onAuthenticated={signedIn} />;
  return (
    <MigrationGate guest={session.user.login === 'guest'}>
      <Workspace session={session} onLogout={logout} />
    </MigrationGate>
  );
}
