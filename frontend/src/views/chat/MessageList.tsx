import { memo, useCallback, useLayoutEffect, useRef, useState } from 'react';
import type { ChatMessage } from '../../core/commands';
import { translate } from '../../core/i18n';
import { distanceToEnd, MessageItem, NEAR_END_PX } from './MessageItem';

interface MessageListProps {
  messages: ChatMessage[];
  /** False while another tab is shown: nothing is measured or scrolled then. */
  shown: boolean;
  /** A new value asks for the list to be scrolled to its end (a sent message, an opened conversation). */
  scrollMark: number;
  speaking: number | null;
  speed: number;
  onSpeak: (text: string, index: number, speed: number) => void;
  onSpeed: (speed: number) => void;
}

/**
 * The conversation. It stays at its end while the user leaves it there, so a
 * streamed answer stays in sight; scrolled up, it stays put and offers "↓".
 */
export const MessageList = memo(function MessageList({ messages, shown, scrollMark, speaking, speed, onSpeak, onSpeed }: MessageListProps) {
  const list = useRef<HTMLDivElement>(null);
  const nearEnd = useRef(true);
  const scrolledFor = useRef<number | null>(null);
  const [away, setAway] = useState(false);

  const measure = useCallback(() => {
    const el = list.current;
    if (!el) return;
    nearEnd.current = distanceToEnd(el) < NEAR_END_PX;
    setAway(!nearEnd.current);
  }, []);

  useLayoutEffect(() => {
    const el = list.current;
    if (!shown || !el) return;
    if (scrolledFor.current !== scrollMark || nearEnd.current) {
      scrolledFor.current = scrollMark;
      el.scrollTop = el.scrollHeight;
    }
    measure();
  }, [messages, shown, scrollMark, measure]);

  function toEnd() {
    const el = list.current;
    if (!el) return;
    el.scrollTop = el.scrollHeight;
    const answers = el.querySelectorAll<HTMLElement>('.chat-msg--assistant .chat-msg-text');
    const last = answers[answers.length - 1];
    if (last) last.scrollTop = last.scrollHeight;
    nearEnd.current = true;
    setAway(false);
  }

  return (
    <div className="chat-list-frame">
      <div ref={list} className="chat-list" onScroll={shown ? measure : undefined}>
        {messages.map((m, i) => (
          <MessageItem key={i} message={m} index={i} speaking={speaking} speed={speed} onSpeak={onSpeak} onSpeed={onSpeed} />
        ))}
      </div>
      {away && (
        <button
          type="button"
          className="chat-to-end"
          title={translate('Прокрутить вниз')}
          aria-label={translate('Прокрутить вниз')}
          onClick={toEnd}
        >
          ↓
        </button>
      )}
    </div>
  );
});
