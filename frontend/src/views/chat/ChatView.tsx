import type { ModelStatus } from '../../core/commands';
import { translate } from '../../core/i18n';
import type { Draft } from '../workspace/shellTypes';

export interface ChatViewProps {
  model: ModelStatus;
  hidden: boolean;
  draft: Draft | null;
  autoSpeak: boolean;
  onOpenGuides: () => void;
  onOpenModels: () => void;
}

/** Stand-in until the view is built: only its name. */
export default function ChatView({ hidden }: ChatViewProps) {
  return (
    <section className="panel" hidden={hidden}>
      {translate('ChatView')}
    </section>
  );
}
