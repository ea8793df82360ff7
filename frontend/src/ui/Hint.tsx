import { useState, type ReactNode } from 'react';
import { translate } from '../core/i18n';

/** A round "?" mark that shows its note under it until clicked again. */
export default function Hint({ children }: { children: ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <span className="hint">
      <button
        type="button"
        className="hint-mark"
        aria-label={translate('Подсказка')}
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        ?
      </button>
      {open && (
        <span className="hint-pop" role="note">
          {children}
        </span>
      )}
    </span>
  );
}
