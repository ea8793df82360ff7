import { translate } from '../../core/i18n';

/** Stand-in until the view is built: only its name. */
export default function CapabilitiesPanel() {
  return <section className="panel">{translate('CapabilitiesPanel')}</section>;
}
