import { lazy, Suspense, type ComponentType, type LazyExoticComponent, type ReactNode } from 'react';

// Windows other than "main" show one view each, without the workspace's
// frame. Each view is its own module, fetched the first time it is shown.
interface WindowView {
  View: LazyExoticComponent<ComponentType>;
  frame?: string;
}

const VIEWS: Record<string, WindowView> = {
  rag: { View: lazy(() => import('../rag/RagWindow')) },
  agent_select: { View: lazy(() => import('../agent/AgentSelect')) },
  models: { View: lazy(() => import('../models/ModelLibrary')), frame: 'app-shell models-window' },
  agent: { View: lazy(() => import('../agent/Agent')), frame: 'app-shell agent-window' },
};

/** The view of a secondary window, or null for the main window. */
export function windowView(label: string): ReactNode {
  const entry = Object.hasOwn(VIEWS, label) ? VIEWS[label] : undefined;
  if (!entry) return null;
  const { View, frame } = entry;
  const view = (
    <Suspense fallback={<div className="panel" />}>
      <View />
    </Suspense>
  );
  return frame ? <main className={frame}>{view}</main> : view;
}
