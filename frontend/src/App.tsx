import { lazy, Suspense, useEffect, useState } from 'react';
import { invoke } from './bridge';
import { SESSION_TOKEN_KEY, type Session } from './session';

// The workspace is fetched only once somebody is signed in.
const Workspace = lazy(() => import('./Workspace'));

export default function App() {
  const [checking, setChecking] = useState(true);
  const [session, setSession] = useState<Session | null>(null);

  useEffect(() => {
    let alive = true;
    try {
      localStorage.removeItem(SESSION_TOKEN_KEY);
    } catch {
      // Storage may be unavailable; there is nothing to drop then.
    }
    invoke<Session>('auth_session')
      .then((s) => alive && setSession(s))
      .catch(() => alive && setSession(null))
      .finally(() => alive && setChecking(false));
    return () => {
      alive = false;
    };
  }, []);

  if (checking) {
    return (
      <main className="auth-screen">
        <p>Проверяем сессию…</p>
      </main>
    );
  }
  if (!session) {
    return (
      <main className="auth-screen">
        <h1>Kelno</h1>
      </main>
    );
  }
  return (
    <Suspense
      fallback={
        <main className="auth-screen">
          <p>Открываем рабочее пространство…</p>
        </main>
      }
    >
      <Workspace session={session} />
    </Suspense>
  );
}
