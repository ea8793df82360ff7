import type { ModelStatus } from '../../core/commands';
import { translate } from '../../core/i18n';

export interface ModelDownloadProps {
  model: ModelStatus;
  onOpenLibrary: () => void;
}

/** Stand-in until the view is built: only its name. */
export default function ModelDownload(props: ModelDownloadProps) {
  void props;
  return <section className="panel">{translate("ModelDownload")}</section>;
}
