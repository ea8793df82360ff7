// The body's view of the current tab. Every view but the agent's and the
// chat's (the shell keeps those two mounted) is fetched on first use and
// exists only while its tab is shown.

import { Fragment, type ReactNode } from 'react';
import type { ModelStatus } from '../../core/commands';
import { translate } from '../../core/i18n';
import { EmptyPanel, onDemand } from '../../ui/onDemand';
import type { ModelDownloadProps } from '../download/ModelDownload';
import type { ResourcesPanelProps } from '../resources/ResourcesPanel';
import { findTab, type TabKey } from './tabs';

const ModelDownload = onDemand<ModelDownloadProps>(() => import('../download/ModelDownload'), EmptyPanel);
const ModelLibrary = onDemand(() => import('../models/ModelLibrary'), EmptyPanel);
const LoadedInstances = onDemand(() => import('../instances/LoadedInstances'), EmptyPanel);
const ResourcesPanel = onDemand<ResourcesPanelProps>(() => import('../resources/ResourcesPanel'), EmptyPanel);
const CapabilitiesPanel = onDemand(() => import('../capabilities/CapabilitiesPanel'), EmptyPanel);
const RagWindow = onDemand(() => import('../rag/RagWindow'), EmptyPanel);

export interface TabViewProps {
  tab: TabKey;
  model: ModelStatus;
  /** The settings tab shows nothing until the machine profile has been read. */
  profileLoaded: boolean;
  openTab: (tab: TabKey) => void;
  /** Opens the settings on their engines section. */
  openEngines: () => void;
}

/** A tab whose view this version does not have: its name and what it is for. */
function NotBuilt({ tab }: { tab: TabKey }) {
  const entry = findTab(tab);
  if (!entry) return null;
  return (
    <section className="panel tab-placeholder" data-tab={tab}>
      <h2>
        <span aria-hidden="true">{entry.icon}</span> {translate(entry.label)}
      </h2>
      <p>{translate(entry.hint)}</p>
    </section>
  );
}

function view({ tab, model, profileLoaded, openTab, openEngines }: TabViewProps): ReactNode {
  switch (tab) {
    case 'agent':
    case 'chat':
    case 'terminal':
      return null;
    case 'download':
      return <ModelDownload model={model} onOpenLibrary={() => openTab('library')} />;
    case 'library':
      return <ModelLibrary />;
    case 'instances':
      return <LoadedInstances />;
    case 'resources':
      return (
        <ResourcesPanel
          onOpenLibrary={() => openTab('library')}
          onOpenBrowser={() => openTab('browser')}
          onOpenAgent={() => openTab('agent')}
          onOpenEngines={openEngines}
        />
      );
    case 'capabilities':
      return <CapabilitiesPanel />;
    case 'rag':
      return <RagWindow />;
    case 'settings':
      return profileLoaded ? <NotBuilt tab={tab} /> : null;
    default:
      return <NotBuilt tab={tab} />;
  }
}

export default function TabView(props: TabViewProps) {
  const shown = view(props);
  if (shown === null) return null;
  return (
    // Keyed by the tab, so a view starts afresh each time its tab opens.
    <Fragment key={props.tab}>{shown}</Fragment>
  );
}
