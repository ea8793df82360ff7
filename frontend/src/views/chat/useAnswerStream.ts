import { useCallback, useEffect, useRef, type Dispatch, type SetStateAction } from 'react';
import type { ChatMessage } from '../../core/commands';

// An update that kept the page from its next frame for longer than this is
// followed by a pause as long as itself, so that typing never waits behind a
// row of slow frames.
const SLOW_UPDATE_MS = 24;

/**
 * The streamed text of the current answer. Deltas arrive far more often than
 * the screen is drawn, so they gather here and reach the message list at most
 * once per animation frame (less often while an update costs more than a
 * frame), appended to the last message when it is the assistant's; the
 * earlier messages keep their objects and are not drawn again.
 */
export function useAnswerStream(setMessages: Dispatch<SetStateAction<ChatMessage[]>>) {
  // Everything streamed for the current request (what is read aloud).
  const buffer = useRef('');
  // Deltas not yet in the message list.
  const pending = useRef('');
  // False once the user left the conversation the answer belongs to.
  const attached = useRef(false);
  const frame = useRef<number | null>(null);
  // The frame time of the last update, until the next frame tells what it cost.
  const drawnAt = useRef<number | null>(null);
  const resumeAt = useRef(0);

  const draw = useCallback(() => {
    const text = pending.current;
    pending.current = '';
    if (!text) return;
    setMessages((list) => {
      const last = list[list.length - 1];
      if (last?.role !== 'assistant') return list;
      return [...list.slice(0, -1), { role: 'assistant', content: last.content + text }];
    });
  }, [setMessages]);

  const onFrame = useCallback(
    function onFrame(now: number) {
      frame.current = null;
      if (drawnAt.current !== null) {
        const cost = now - drawnAt.current;
        resumeAt.current = cost > SLOW_UPDATE_MS ? now + cost : now;
        drawnAt.current = null;
      }
      if (!pending.current) return;
      if (now >= resumeAt.current) {
        draw();
        drawnAt.current = now;
      }
      frame.current = requestAnimationFrame(onFrame);
    },
    [draw],
  );

  const stop = useCallback(() => {
    if (frame.current !== null) cancelAnimationFrame(frame.current);
    frame.current = null;
    drawnAt.current = null;
  }, []);

  useEffect(() => stop, [stop]);

  /** A new answer for the conversation on screen. */
  const begin = useCallback(() => {
    buffer.current = '';
    pending.current = '';
    attached.current = true;
    resumeAt.current = 0;
  }, []);

  const append = useCallback(
    (delta: string) => {
      buffer.current += delta;
      if (!attached.current) return;
      pending.current += delta;
      if (frame.current === null) frame.current = requestAnimationFrame(onFrame);
    },
    [onFrame],
  );

  /** Puts what is still gathered into the list; answers the whole answer text. */
  const finish = useCallback((): string => {
    stop();
    draw();
    return buffer.current;
  }, [stop, draw]);

  /** The conversation on screen changed: later deltas no longer go into it. */
  const detach = useCallback(() => {
    attached.current = false;
    pending.current = '';
  }, []);

  /** Whether the answer still belongs to the conversation on screen. */
  const isAttached = useCallback(() => attached.current, []);

  return { begin, append, finish, detach, isAttached };
}
