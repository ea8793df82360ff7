import { useEffect, useRef } from 'react';

/**
 * The check for data of an older installation after sign-in. For now there
 * is nothing to carry over, so every account goes straight on.
 */
export default function MigrationGate({ guest, onContinue }: { guest: boolean; onContinue: () => void }) {
  const done = useRef(false);
  useEffect(() => {
    if (done.current) return;
    done.current = true;
    onContinue();
  }, [guest, onContinue]);
  return null;
}
