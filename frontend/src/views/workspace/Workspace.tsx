import { useEffect, useReducer } from 'react';
import { currentWindowLabel, invoke } from '../../core/bridge';
import { onLanguageChange, setLanguage, translate } from '../../core/i18n';
import type { Session } from '../../core/session';
import { windowView } from './windowViews';
import './Workspace.css';

export interface WorkspaceProps {
  session: Session;
  onLogout: () => void;
}

/** The signed-in page: a secondary window's own view, or the main workspace. */
export default function Workspace(props: WorkspaceProps) {
  return windowView(currentWindowLabel()) ?? <MainWorkspace {...props} />;
}

function MainWorkspace({ session, onLogout }: WorkspaceProps) {
  const [, redraw] = useReducer((n: number) => n + 1, 0);

  useEffect(() => {
    let alive = true;
    invoke('settings_get')
      .then((settings) => alive && setLanguage(settings.language === 'en' ? 'en' : 'ru'))
      .catch(() => {});
    const stop = onLanguageChange(redraw);
    return () => {
      alive = false;
      stop();
    };
  }, []);

  return (
    <main className="app-shell workspace-shell">
      <section className="panel workspace-account">
        <p className="workspace-user">{session.user.displayName}</p>
        <button type="button" onClick={onLogout}>
          {translate('Выйти')}
        </button>
      </section>
    </main>
  );
}
