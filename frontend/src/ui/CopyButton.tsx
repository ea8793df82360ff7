import { useEffect, useRef, useState } from 'react';
import { copyText } from './clipboard';
import { translate } from '../core/i18n';

const COPIED_MS = 1600;

/** A small floppy-disk button that copies `text` and says so for a moment. */
export default function CopyButton({ text, label }: { text: string; label?: string }) {
  const [copied, setCopied] = useState(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);

  async function copy() {
    if (!(await copyText(text))) return;
    setCopied(true);
    // Every click starts its own timer; the first to run out clears the mark.
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setCopied(false);
    }, COPIED_MS);
    timers.current.add(timer);
  }

  const title = copied ? translate('Скопировано') : (label ?? translate('Копировать'));
  return (
    <button type="button" className={copied ? 'copy-icon copied' : 'copy-icon'} title={title} aria-label={title} onClick={copy}>
      <svg viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
        <path d="M4 3.5h12.5L20.5 7v13.5h-16.5z" />
        <path d="M7.5 3.5v5.5h8V3.5" />
        <path d="M7.5 20.5v-6h9v6" />
      </svg>
      {copied && (
        <span className="copy-icon-check" aria-hidden="true">
          ✓
        </span>
      )}
    </button>
  );
}
