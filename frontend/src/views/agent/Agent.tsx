import { translate } from '../../core/i18n';
import type { Draft, VoiceCommand } from '../workspace/shellTypes';

/** What the workspace gives the agent view; its own window gives nothing. */
export interface AgentProps {
  hidden?: boolean;
  voiceCommand?: VoiceCommand | null;
  draft?: Draft | null;
  autoSpeak?: boolean;
  onOpenResources?: () => void;
  onOpenLibrary?: () => void;
}

/** Stand-in until the view is built: only its name. */
export default function Agent({ hidden }: AgentProps) {
  return (
    <section className="panel" hidden={hidden}>
      {translate('Agent')}
    </section>
  );
}
