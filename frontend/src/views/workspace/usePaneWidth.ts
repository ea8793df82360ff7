import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { clampWidth, readStoredWidth, storeWidth, type PaneWidth } from './tabs';

export interface PaneWidthState {
  width: number;
  setWidth: (width: number) => void;
  /** Pointer down on the pane's handle: the width follows the pointer until release, then is stored. */
  startResize: (event: ReactPointerEvent) => void;
}

/**
 * A side pane's width, read from storage at start. `direction` is 1 for a
 * pane on the left (moving right widens it) and -1 for one on the right.
 */
export function usePaneWidth(pane: PaneWidth, direction: 1 | -1): PaneWidthState {
  const [width, setWidth] = useState(() => readStoredWidth(pane));
  const widthNow = useRef(width);
  useEffect(() => {
    widthNow.current = width;
  });
  const endDrag = useRef<(() => void) | null>(null);

  const startResize = useCallback(
    (event: ReactPointerEvent) => {
      event.preventDefault();
      endDrag.current?.();
      const startX = event.clientX;
      const startWidth = widthNow.current;
      let last = startWidth;
      document.body.classList.add('pane-resizing');
      const move = (e: PointerEvent) => {
        last = clampWidth(pane, startWidth + direction * (e.clientX - startX));
        setWidth(last);
      };
      const stop = () => {
        window.removeEventListener('pointermove', move);
        window.removeEventListener('pointerup', release);
        window.removeEventListener('pointercancel', release);
        document.body.classList.remove('pane-resizing');
        endDrag.current = null;
      };
      const release = () => {
        stop();
        storeWidth(pane, Math.round(last));
      };
      window.addEventListener('pointermove', move);
      window.addEventListener('pointerup', release);
      window.addEventListener('pointercancel', release);
      endDrag.current = stop;
    },
    [pane, direction],
  );

  // A drag still under way when the workspace goes is dropped.
  useEffect(() => () => endDrag.current?.(), []);

  return { width, setWidth, startResize };
}
