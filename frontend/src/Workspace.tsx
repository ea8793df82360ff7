import type { Session } from './session';
import './Workspace.css';

export default function Workspace({ session }: { session: Session }) {
  return (
    <main className="app-shell">
      <p>{session.user.displayName}</p>
    </main>
  );
}
