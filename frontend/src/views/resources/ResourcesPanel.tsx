import { translate } from '../../core/i18n';

export interface ResourcesPanelProps {
  onOpenLibrary: () => void;
  onOpenBrowser: () => void;
  onOpenAgent: () => void;
  onOpenEngines: () => void;
}

/** Stand-in until the view is built: only its name. */
export default function ResourcesPanel(props: ResourcesPanelProps) {
  void props;
  return <section className="panel">{translate("ResourcesPanel")}</section>;
}
