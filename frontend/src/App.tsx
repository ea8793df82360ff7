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

export default function App() {
  const [checking, setChecking] = useState(true);
  const [session, setSession] = useState<Session | null>(null);
  const [animation, setAnimation] = useState(false);

  useDesign();

  // The workspace's module is fetched beside the migration check.
  useEffect(() => {
    if (session) Workspace.preload();
  }, [session]);

  useEffect(() => {
    let alive = true;
    dropStoredToken();
    invoke('auth_session')
      .then(
        (s) => s,
        () => null,
      )
      .then((s) => {
        if (!alive) return;
        setSession(s);
        setAnimation(!s && welcomeAnimationEnabled());
        setChecking(false);
      });
    return () => {
      alive = false;
    };
  }, []);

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
