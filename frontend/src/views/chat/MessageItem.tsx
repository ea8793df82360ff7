import { memo, useLayoutEffect, useRef } from 'react';
import type { ChatMessage } from '../../core/commands';
import { translate } from '../../core/i18n';
import CopyButton from '../../ui/CopyButton';

export const SPEEDS = [0.75, 1, 1.25, 1.5] as const;

/** Closer than this to the end of a scrolling box counts as being at its end. */
export const NEAR_END_PX = 48;

export function distanceToEnd(box: HTMLElement): number {
  return box.scrollHeight - box.scrollTop - box.clientHeight;
}

// Each line of a text is a block of its own, so that a growing answer lays
// out only its last line again and the lines before it are not even compared.
const Line = memo(function Line({ text }: { text: string }) {
  return <div className="chat-line">{text}</div>;
});

interface MessageItemProps {
  message: ChatMessage;
  index: number;
  /** Index of the message being read aloud; -1 for automatic reading, null when none is. */
  speaking: number | null;
  speed: number;
  onSpeak: (text: string, index: number, speed: number) => void;
  onSpeed: (speed: number) => void;
}

/** One message: its head, its text in a box that scrolls by itself, and for an answer the reading row. */
export const MessageItem = memo(function MessageItem({ message, index, speaking, speed, onSpeak, onSpeed }: MessageItemProps) {
  const box = useRef<HTMLDivElement>(null);
  // The box follows its growing text while the user has left it at its end;
  // a message shown whole starts at its top.
  const following = useRef(true);
  const shownText = useRef(message.content);
  const assistant = message.role === 'assistant';
  const answered = assistant && message.content.trim() !== '';

  useLayoutEffect(() => {
    const el = box.current;
    if (!el || shownText.current === message.content) return;
    shownText.current = message.content;
    if (following.current) el.scrollTop = el.scrollHeight;
  }, [message.content]);

  return (
    <article className={assistant ? 'chat-msg chat-msg--assistant' : 'chat-msg chat-msg--user'}>
      <div className="chat-msg-head">
        <span className="chat-msg-role">{assistant ? 'Kelno' : translate('Вы')}</span>
        {answered && <CopyButton text={message.content} />}
      </div>
      <div
        ref={box}
        className="chat-msg-text"
        onScroll={(e) => {
          following.current = distanceToEnd(e.currentTarget) < NEAR_END_PX;
        }}
      >
        {message.content === '' ? '…' : message.content.split('\n').map((text, i) => <Line key={i} text={text} />)}
      </div>
      {answered && (
        <div className="chat-msg-speak">
          <button
            type="button"
            className="chip"
            disabled={speaking !== null}
            onClick={() => onSpeak(message.content, index, speed)}
          >
            {speaking === index ? translate('Озвучиваем…') : translate('Озвучить')}
          </button>
          <label className="chat-speed">
            <span className="muted small">{translate('скорость')}</span>
            <select value={speed} onChange={(e) => onSpeed(Number(e.target.value))}>
              {SPEEDS.map((s) => (
                <option key={s} value={s}>
                  {s}×
                </option>
              ))}
            </select>
          </label>
        </div>
      )}
    </article>
  );
});
