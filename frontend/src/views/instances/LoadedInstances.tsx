import { translate } from '../../core/i18n';

/** Stand-in until the view is built: only its name. */
export default function LoadedInstances() {
  return <section className="panel">{translate('LoadedInstances')}</section>;
}
