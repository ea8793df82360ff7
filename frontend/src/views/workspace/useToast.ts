import { useCallback, useEffect, useRef, useState } from 'react';

/** One message at a time: a new one replaces the text and restarts the timer. */
export function useToast(): { text: string | null; show: (text: string, durationMs: number) => void } {
  const [text, setText] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);

  const show = useCallback((message: string, durationMs: number) => {
    clearTimeout(timer.current);
    setText(message);
    timer.current = setTimeout(() => setText(null), durationMs);
  }, []);

  useEffect(() => () => clearTimeout(timer.current), []);
  return { text, show };
}
