import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { copyText } from './clipboard';
import CopyButton from './CopyButton';
import Hint from './Hint';
import { openExternal } from './open-external';
import { installBridge } from '../testing/fakeBridge';

const realClipboard = Object.getOwnPropertyDescriptor(navigator, 'clipboard');

function setClipboard(writeText: ((text: string) => Promise<void>) | undefined) {
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    get: () => (writeText ? { writeText } : undefined),
  });
}

// The document's copy command as the fallback sees it: records the selected
// text area's value at the moment of copying.
function setCopyCommand(result: boolean | 'throws') {
  const copied: string[] = [];
  (document as any).execCommand = vi.fn((command: string) => {
    if (result === 'throws') throw new Error('not allowed');
    const area = document.activeElement as HTMLTextAreaElement;
    if (command === 'copy' && area?.tagName === 'TEXTAREA') copied.push(area.value);
    return result;
  });
  return copied;
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  if (realClipboard) Object.defineProperty(navigator, 'clipboard', realClipboard);
  delete (document as any).execCommand;
  delete window.__KELNO_BRIDGE__;
});

describe('copyText', () => {
  const texts = ['строка для копии', ''];
  // writer: what the asynchronous clipboard does; command: what the document's
  // copy command answers; then the answer and where the texts went.
  it.each([
    ['the writer takes it', 'writes', true, true, texts, []],
    ['the writer refuses, the copy command works', 'refuses', true, true, [], texts],
    ['no writer, the copy command works', 'absent', true, true, [], texts],
    ['no writer, the copy command refuses', 'absent', false, false, [], texts],
    ['no writer, the copy command throws', 'absent', 'throws', false, [], []],
  ] as const)('%s', async (_case, writer, command, answer, written, copied) => {
    const seen: string[] = [];
    setClipboard(
      writer === 'absent'
        ? undefined
        : async (text) => {
            if (writer === 'refuses') throw new DOMException('denied', 'NotAllowedError');
            seen.push(text);
          },
    );
    const commandSaw = setCopyCommand(command);

    for (const text of texts) expect(await copyText(text)).toBe(answer);
    expect(seen).toEqual(written);
    expect(commandSaw).toEqual(copied);
    // The helper never leaves its text area behind.
    expect(document.querySelector('textarea')).toBeNull();
  });
});

describe('CopyButton', () => {
  beforeEach(() => vi.useFakeTimers());

  const button = () => screen.getByRole('button');
  const click = async () => {
    await act(async () => {
      fireEvent.click(button());
    });
  };

  it('marks a successful copy for 1600 ms; the first timer ends the mark even after a second click', async () => {
    const written: string[] = [];
    setClipboard(async (text) => void written.push(text));
    render(<CopyButton text="ответ модели" label="Копировать ответ" />);
    expect(button().getAttribute('aria-label')).toBe('Копировать ответ');
    expect(button().querySelectorAll('svg path')).toHaveLength(3);

    await click();
    expect(written).toEqual(['ответ модели']);
    expect(button().className).toBe('copy-icon copied');
    expect(button().title).toBe('Скопировано');
    expect(button().querySelector('.copy-icon-check')?.textContent).toBe('✓');

    act(() => vi.advanceTimersByTime(1000));
    await click();
    act(() => vi.advanceTimersByTime(599));
    expect(button().className).toBe('copy-icon copied');
    act(() => vi.advanceTimersByTime(1));
    expect(button().className).toBe('copy-icon');
    expect(button().title).toBe('Копировать ответ');
    expect(button().querySelector('.copy-icon-check')).toBeNull();
  });

  it('stays as it is when nothing reached the clipboard', async () => {
    setClipboard(undefined);
    setCopyCommand(false);
    render(<CopyButton text="x" />);
    expect(button().getAttribute('aria-label')).toBe('Копировать');
    await click();
    expect(button().className).toBe('copy-icon');
    expect(button().title).toBe('Копировать');
  });
});

describe('Hint', () => {
  it('shows its note only while the mark is toggled open', () => {
    render(<Hint>Контекст — сколько токенов видит модель.</Hint>);
    const mark = screen.getByRole('button', { name: 'Подсказка' });
    const note = () => document.querySelector('.hint > .hint-pop');

    expect(mark.textContent).toBe('?');
    for (const open of [true, false, true]) {
      fireEvent.click(mark);
      expect(mark.getAttribute('aria-expanded')).toBe(String(open));
      expect(note()?.textContent ?? null).toBe(open ? 'Контекст — сколько токенов видит модель.' : null);
    }
  });
});

describe('openExternal', () => {
  it('asks the core to open the link and drops its refusal', async () => {
    const bridge = installBridge({
      open_external: ({ url }) => {
        if (!url.startsWith('https:')) throw 'разрешены только ссылки http и https';
        return null;
      },
    });
    await expect(openExternal('https://example.org/docs')).resolves.toBeUndefined();
    await expect(openExternal('file:///etc/passwd')).resolves.toBeUndefined();
    expect(bridge.callsOf('open_external')).toEqual([{ url: 'https://example.org/docs' }, { url: 'file:///etc/passwd' }]);
  });
});
