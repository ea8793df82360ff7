import type { PointerEvent as ReactPointerEvent } from 'react';
import type { ModelStatus, ProfileView } from '../../core/commands';
import { translate } from '../../core/i18n';
import type { Session } from '../../core/session';

export interface ModelDockProps {
  model: ModelStatus;
  onChange: (status: ModelStatus) => void;
  session: Session;
  onLogout: () => void;
  profile: ProfileView | null;
  width: number;
  onOpenLibrary: () => void;
  onResizeStart: (event: ReactPointerEvent) => void;
}

/** Stand-in until the dock is built: only its name. */
export default function ModelDock({ width }: ModelDockProps) {
  return (
    <aside className="model-dock" style={{ width }}>
      {translate('ModelDock')}
    </aside>
  );
}
