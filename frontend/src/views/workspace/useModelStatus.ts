// The chat model's status for the whole workspace: asked at once and every
// 5000 ms while the window is shown. A request still running when the next
// one is due is not doubled; a hidden window asks nothing until it is shown
// again, and then asks at once.

import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../../core/bridge';
import type { ModelStatus } from '../../core/commands';

export const MODEL_POLL_MS = 5000;

export interface ModelStatusState {
  /** Null until the first answer; never cleared afterwards. */
  model: ModelStatus | null;
  /** Takes a status another part of the workspace received. */
  setModel: (status: ModelStatus) => void;
  /** Asks the core now (unless a request is already running). */
  refresh: () => void;
}

export function useModelStatus(): ModelStatusState {
  const [model, setModel] = useState<ModelStatus | null>(null);
  const inFlight = useRef(false);
  const alive = useRef(true);

  const refresh = useCallback(() => {
    if (inFlight.current) return;
    inFlight.current = true;
    invoke('model_status')
      .then((status) => alive.current && setModel(status))
      .catch(() => {
        // The last status stays; the next tick asks again.
      })
      .finally(() => {
        inFlight.current = false;
      });
  }, []);

  useEffect(() => {
    alive.current = true;
    let timer: ReturnType<typeof setInterval> | undefined;
    const start = () => {
      if (timer !== undefined) return;
      refresh();
      timer = setInterval(refresh, MODEL_POLL_MS);
    };
    const stop = () => {
      clearInterval(timer);
      timer = undefined;
    };
    const onVisibility = () => (document.hidden ? stop() : start());
    if (!document.hidden) start();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      alive.current = false;
      stop();
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [refresh]);

  return { model, setModel, refresh };
}
