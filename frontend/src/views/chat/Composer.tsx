import { memo, useLayoutEffect, useRef, type RefObject } from 'react';
import type { AttachmentInfo } from '../../core/commands';
import { translate } from '../../core/i18n';
import { formatBytes } from '../../ui/format-bytes';

const MAX_INPUT_PX = 160;

interface ComposerProps {
  input: string;
  onInput: (text: string) => void;
  onSend: () => void;
  running: boolean;
  generating: boolean;
  /** Files are being sent to the core. */
  attaching: boolean;
  onFiles: (files: File[]) => void;
  attachments: AttachmentInfo[];
  onRemove: (index: number) => void;
  field: RefObject<HTMLTextAreaElement | null>;
}

/** The input with its paperclip and send button, and the files that go with every message. */
export const Composer = memo(function Composer(props: ComposerProps) {
  const { input, onInput, onSend, running, generating, attaching, onFiles, attachments, onRemove, field } = props;
  const chooser = useRef<HTMLInputElement>(null);

  // One row at first, growing with the text up to 160 px, then scrolling.
  useLayoutEffect(() => {
    const el = field.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, MAX_INPUT_PX)}px`;
    el.style.overflowY = el.scrollHeight > MAX_INPUT_PX ? 'auto' : 'hidden';
  }, [input, field]);

  const attachLabel = translate('Прикрепить файл');
  return (
    <>
      <div className="chat-composer">
        <button
          type="button"
          className="chat-attach"
          title={attachLabel}
          aria-label={attachLabel}
          disabled={attaching}
          onClick={() => chooser.current?.click()}
        >
          📎
        </button>
        <input
          ref={chooser}
          type="file"
          multiple
          hidden
          onChange={(e) => {
            const files = Array.from(e.currentTarget.files ?? []);
            // The same file may be chosen again later.
            e.currentTarget.value = '';
            if (files.length > 0) onFiles(files);
          }}
        />
        <textarea
          ref={field}
          rows={1}
          aria-label={translate('Сообщение')}
          placeholder={running ? 'Напишите сообщение' : 'Сначала запустите модель'}
          disabled={!running || generating}
          value={input}
          onChange={(e) => onInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== 'Enter' || e.shiftKey || e.nativeEvent.isComposing) return;
            e.preventDefault();
            onSend();
          }}
        />
        <button type="button" className="chat-send" disabled={input.trim() === '' || generating || !running} onClick={onSend}>
          {translate('Отправить')}
        </button>
      </div>
      {attachments.length > 0 && (
        <div className="chat-attachments">
          {attachments.map((a, i) => (
            <button
              key={`${a.id}-${i}`}
              type="button"
              className="chip"
              title={`${a.name} · ${formatBytes(a.sizeBytes)}`}
              onClick={() => onRemove(i)}
            >
              {a.name} ×
            </button>
          ))}
        </div>
      )}
    </>
  );
});
