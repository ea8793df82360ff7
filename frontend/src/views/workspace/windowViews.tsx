import type { ReactNode } from 'react';
import { EmptyPanel, onDemand, type OnDemandView } from '../../ui/onDemand';

// Windows other than "main" show one view each, without the workspace's
// frame. Each view is its own module, fetched the first time it is shown;
// an empty panel stands in for it until then.
interface WindowView {
  View: OnDemandView<object>;
  frame?: string;
}

const VIEWS: Record<string, WindowView> = {
  rag: { View: onDemand(() => import('../rag/RagWindow'), EmptyPanel) },
  agent_select: { View: onDemand(() => import('../agent/AgentSelect'), EmptyPanel) },
  models: { View: onDemand(() => import('../models/ModelLibrary'), EmptyPanel), frame: 'app-shell models-window' },
  agent: { View: onDemand(() => import('../agent/Agent'), EmptyPanel), frame: 'app-shell agent-window' },
};

/** The view of a secondary window, or null for the main window. */
export function windowView(label: string): ReactNode {
  const entry = Object.hasOwn(VIEWS, label) ? VIEWS[label] : undefined;
  if (!entry) return null;
  const { View, frame } = entry;
  return frame ? (
    <main className={frame}>
      <View />
    </main>
  ) : (
    <View />
  );
}
