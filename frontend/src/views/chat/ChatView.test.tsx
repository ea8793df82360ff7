import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ChatDone, ChatMessage, Conversation, ModelStatus } from '../../core/commands';
import { deferred, installBridge, type FakeBridge, type Handler } from '../../testing/fakeBridge';
import { stoppedModel } from '../../testing/modelStatus';
import { answerNotice } from './answerNotice';
import ChatView, { type ChatViewProps } from './ChatView';
import { HISTORY_WIDTH_KEY } from './historyPrefs';

// How often each answer text was drawn: the copy button stands for its message.
const drawn = vi.hoisted(() => new Map<string, number>());
vi.mock('../../ui/CopyButton', () => ({
  default: ({ text }: { text: string }) => {
    drawn.set(text, (drawn.get(text) ?? 0) + 1);
    return null;
  },
}));

const MODEL: ModelStatus = { ...stoppedModel, running: true, recipe: 'qwen3-8b', context: 8192, port: 18080 };

const done = (request_id: number, more: Partial<ChatDone> = {}): ChatDone => ({
  request_id,
  outcome: 'done',
  prompt_tokens: 0,
  completion_tokens: 0,
  tok_s: 0,
  truncated: false,
  error: null,
  tool_calls: null,
  ...more,
});

// The core's history: newest first, a new id for a conversation saved without one.
function historyStore(saved: Conversation[] = []) {
  let next = 1;
  const rows = () => saved.map(({ id, title, updatedAt, messages }) => ({ id, title, updatedAt, messageCount: messages.length }));
  const handlers: Record<string, Handler> = {
    chat_history_list: () => rows(),
    chat_history_save: ({ id, messages }: { id: string | null; messages: ChatMessage[] }) => {
      const title = saved.find((c) => c.id === id)?.title ?? messages[0].content;
      const conversation = { id: id ?? `c${next++}`, title, createdAt: 1, updatedAt: 1, messages };
      saved = [conversation, ...saved.filter((c) => c.id !== conversation.id)];
      return conversation;
    },
    chat_history_get: ({ id }: { id: string }) => {
      const found = saved.find((c) => c.id === id);
      if (!found) throw 'чат не найден';
      return found;
    },
    chat_history_delete: ({ id }: { id: string }) => {
      saved = saved.filter((c) => c.id !== id);
      return rows();
    },
  };
  return handlers;
}

async function openView(handlers: Record<string, Handler> = {}, props: Partial<ChatViewProps> = {}) {
  const bridge = installBridge({ ...historyStore(), stop_generation: () => null, ...handlers });
  const view = render(<ChatView model={MODEL} hidden={false} draft={null} autoSpeak={false} {...props} />);
  await waitFor(() => expect(bridge.listening()).toEqual(expect.arrayContaining(['chat:chunk', 'chat:done'])));
  return { bridge, view };
}

const input = () => screen.getByRole('textbox', { name: 'Сообщение' }) as HTMLTextAreaElement;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const messages = () =>
  [...document.querySelectorAll('.chat-msg')].map(
    (m) => {
      const lines = [...m.querySelectorAll('.chat-line')].map((line) => line.textContent);
      const text = lines.length > 0 ? lines.join('\n') : m.querySelector('.chat-msg-text')!.textContent;
      return `${m.querySelector('.chat-msg-role')!.textContent}: ${text}`;
    },
  );
const notice = () => document.querySelector('.chat-notice')?.textContent ?? null;
const historyRows = () => [...document.querySelectorAll('.chat-history-title')].map((r) => r.textContent);

async function say(text: string) {
  fireEvent.change(input(), { target: { value: text } });
  await act(async () => {
    fireEvent.keyDown(input(), { key: 'Enter' });
  });
}

async function fire(bridge: FakeBridge, event: string, payload: unknown) {
  await act(async () => bridge.fire(event, payload));
}

afterEach(() => {
  cleanup();
  drawn.clear();
  vi.unstubAllGlobals();
  delete window.__KELNO_BRIDGE__;
  localStorage.clear();
});

describe('answerNotice', () => {
  it.each([
    [done(1, { prompt_tokens: 120, tok_s: 31.04 }), '120 в промпте · 31.0 tok/s'],
    [done(1, { outcome: 'stop', tok_s: 12 }), '12.0 tok/s · остановлено'],
    [done(1, { truncated: true, prompt_tokens: 5 }), '5 в промпте · ответ обрезан лимитом ответа'],
    [done(1, { prompt_tokens: null, tok_s: null }), null],
    [done(1), null],
    [done(1, { outcome: 'error', error: 'поток прервался: EOF', prompt_tokens: 9 }), 'поток прервался: EOF'],
  ])('%j gives %j', (event, line) => {
    expect(answerNotice(event)).toBe(line);
  });
});

describe('ChatView turns', () => {
  it('streams the deltas of its own request into one answer and ends with the figures line', async () => {
    const turn = deferred<number>();
    const { bridge } = await openView({ chat: () => turn.promise });
    await say('  Привет  ');

    expect(bridge.callsOf('chat')).toEqual([
      { requestId: 1, messages: [{ role: 'user', content: 'Привет' }], maxTokens: 4096 },
    ]);
    expect(messages()).toEqual(['Вы: Привет', 'Kelno: …']);
    expect(input().disabled).toBe(true);
    expect(input().value).toBe('');

    for (const delta of ['Здрав', 'ствуй', 'те!\n\n', 'Чем помочь?']) {
      await fire(bridge, 'chat:chunk', { request_id: 1, delta });
    }
    await fire(bridge, 'chat:chunk', { request_id: 7, delta: 'чужое' });
    await waitFor(() => expect(messages()).toEqual(['Вы: Привет', 'Kelno: Здравствуйте!\n\nЧем помочь?']));

    await fire(bridge, 'chat:done', done(7, { error: 'чужой ответ' }));
    expect(button('остановить ответ')).toBeTruthy();
    await fire(bridge, 'chat:done', done(1, { prompt_tokens: 120, tok_s: 31.04 }));
    await act(async () => turn.resolve(1));

    expect(notice()).toBe('120 в промпте · 31.0 tok/s');
    expect(screen.queryByRole('button', { name: 'остановить ответ' })).toBeNull();
    expect(input().disabled).toBe(false);
  });

  it('draws the deltas of one frame at once, pauses after a slow frame and leaves the earlier messages alone', async () => {
    const { bridge } = await openView({ chat: ({ requestId }: { requestId: number }) => requestId });
    await say('Первый');
    await fire(bridge, 'chat:chunk', { request_id: 1, delta: 'Один' });
    await fire(bridge, 'chat:done', done(1));
    await say('Второй');
    const before = drawn.get('Один');

    // Frames come when the test says so, at the times it gives; each delta
    // comes as a task of its own, as the bridge delivers them.
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (draw: FrameRequestCallback) => frames.push(draw));
    vi.stubGlobal('cancelAnimationFrame', () => {});
    const frameAt = (ms: number) => act(async () => frames.splice(0).forEach((draw) => draw(ms)));
    const chunk = (delta: string) => fire(bridge, 'chat:chunk', { request_id: 2, delta });
    const answer = () => messages()[3];

    await chunk('Д');
    await frameAt(1000);
    for (const delta of ['в', 'а', ' и ', 'три']) await chunk(delta);
    expect(answer()).toBe('Kelno: Д');
    await frameAt(1010);
    expect(answer()).toBe('Kelno: Два и три');
    expect(drawn.get('Один')).toBe(before);
    expect([...drawn.keys()].filter((text) => text.startsWith('Д'))).toEqual(['Д', 'Два и три']);

    // An update that held the next frame back for 100 ms is followed by a 100 ms pause.
    await chunk(' и четыре');
    await frameAt(1110);
    await frameAt(1200);
    expect(answer()).toBe('Kelno: Два и три');
    await frameAt(1210);
    expect(answer()).toBe('Kelno: Два и три и четыре');
  });

  it('stops on request: "остановлено", the partial answer kept and not read aloud', async () => {
    const turn = deferred<number>();
    const { bridge } = await openView({ chat: () => turn.promise, voice_say: () => null }, { autoSpeak: true });
    await say('Длинный рассказ');
    await fire(bridge, 'chat:chunk', { request_id: 1, delta: 'Жили-были' });
    await act(async () => fireEvent.click(button('остановить ответ')));
    expect(bridge.callsOf('stop_generation')).toHaveLength(1);

    await fire(bridge, 'chat:done', done(1, { outcome: 'stop', tok_s: 12 }));
    await act(async () => turn.resolve(1));
    expect(notice()).toBe('12.0 tok/s · остановлено');
    expect(messages()).toEqual(['Вы: Длинный рассказ', 'Kelno: Жили-были']);
    expect(bridge.callsOf('voice_say')).toEqual([]);
  });

  it('reads a finished answer aloud when automatic reading is on', async () => {
    const { bridge } = await openView({ chat: () => 1, voice_say: () => null }, { autoSpeak: true });
    await say('Скажи');
    await fire(bridge, 'chat:chunk', { request_id: 1, delta: 'Готово.' });
    await fire(bridge, 'chat:done', done(1));
    await waitFor(() => expect(bridge.callsOf('voice_say')).toEqual([{ текст: 'Готово.', speed: 1 }]));
    expect(notice()).toBeNull();
  });

  it('a refused turn removes the empty answer, keeps the question and lets the user send again', async () => {
    let refuse = true;
    const { bridge } = await openView({
      chat: () => (refuse ? Promise.reject('требуется вход в Kelno') : 2),
    });
    await say('Вопрос');
    expect(messages()).toEqual(['Вы: Вопрос']);
    expect(notice()).toBe('требуется вход в Kelno');
    expect(input().disabled).toBe(false);

    refuse = false;
    await say('Ещё раз');
    expect(bridge.callsOf('chat')[1]).toEqual({
      requestId: 2,
      messages: [
        { role: 'user', content: 'Вопрос' },
        { role: 'user', content: 'Ещё раз' },
      ],
      maxTokens: 4096,
    });
    expect(bridge.callsOf('chat_history_save')).toEqual([]);
  });

  it('an error in "chat:done" keeps the partial answer even when the call fails after it', async () => {
    const turn = deferred<number>();
    const { bridge } = await openView({ chat: () => turn.promise });
    await say('Вопрос');
    await fire(bridge, 'chat:chunk', { request_id: 1, delta: 'Нача' });
    await fire(bridge, 'chat:done', done(1, { outcome: 'error', error: 'поток прервался: EOF' }));
    await act(async () => turn.reject('поток прервался: EOF'));
    expect(messages()).toEqual(['Вы: Вопрос', 'Kelno: Нача']);
    expect(notice()).toBe('поток прервался: EOF');
  });

  it('does nothing with the model stopped: input and send disabled, the welcome card says why', async () => {
    const { bridge } = await openView({}, { model: { ...MODEL, running: false }, onOpenModels: () => {} });
    expect(input().disabled).toBe(true);
    expect(input().placeholder).toBe('Сначала запустите модель');
    expect(button('Отправить').disabled).toBe(true);
    expect(screen.getByText(/Модель ещё не запущена/)).toBeTruthy();
    expect(button('Выбрать модель')).toBeTruthy();
    fireEvent.keyDown(input(), { key: 'Enter' });
    expect(bridge.callsOf('chat')).toEqual([]);
  });
});

describe('ChatView history', () => {
  const OLD: Conversation = {
    id: 'old',
    title: 'Старый разговор',
    createdAt: 1,
    updatedAt: 1,
    messages: [
      { role: 'user', content: 'Старый вопрос' },
      { role: 'assistant', content: 'Старый ответ' },
    ],
  };

  it('saves once the answer has text, lists it, reopens a saved one and saves that again once', async () => {
    const { bridge } = await openView({ ...historyStore([OLD]), chat: () => 1 });
    expect(historyRows()).toEqual(['Старый разговор']);

    await say('Новый вопрос');
    await fire(bridge, 'chat:chunk', { request_id: 1, delta: 'Ответ' });
    await fire(bridge, 'chat:done', done(1));
    await waitFor(() => expect(historyRows()).toEqual(['Старый разговор', 'Новый вопрос']));
    expect(bridge.callsOf('chat_history_save')).toEqual([
      {
        id: null,
        messages: [
          { role: 'user', content: 'Новый вопрос' },
          { role: 'assistant', content: 'Ответ' },
        ],
      },
    ]);
    expect(document.querySelector('.chat-history-row.active')!.textContent).toContain('Новый вопрос');

    await act(async () => fireEvent.click(screen.getByTitle('Старый разговор')));
    expect(messages()).toEqual(['Вы: Старый вопрос', 'Kelno: Старый ответ']);
    await waitFor(() => expect(bridge.callsOf('chat_history_save')).toHaveLength(2));
    expect(bridge.callsOf('chat_history_save')[1]).toEqual({ id: 'old', messages: OLD.messages });
    await act(async () => {});
    expect(bridge.callsOf('chat_history_save')).toHaveLength(2);
  });

  it('deleting the open conversation starts a new chat; deleting another leaves it open', async () => {
    const other = { ...OLD, id: 'other', title: 'Другой' };
    const { bridge } = await openView(historyStore([other, OLD]));
    await act(async () => fireEvent.click(screen.getByTitle('Старый разговор')));
    await waitFor(() => expect(bridge.callsOf('chat_history_save')).toHaveLength(1));

    const deleteRow = (title: string) =>
      act(async () =>
        fireEvent.click(screen.getByTitle(title).parentElement!.querySelector('.chat-history-delete')!),
      );
    await deleteRow('Другой');
    expect(historyRows()).toEqual(['Старый разговор']);
    expect(messages()).toHaveLength(2);

    await deleteRow('Старый разговор');
    expect(historyRows()).toEqual([]);
    expect(screen.getByText('Пока пусто')).toBeTruthy();
    expect(messages()).toEqual([]);
    expect(screen.getByText('С чего начать')).toBeTruthy();
  });

  it.each([
    ['100', 240],
    ['600', 240],
    ['широко', 240],
    ['320', 320],
  ])('a stored history width of %s starts the column at %i px', async (stored, width) => {
    localStorage.setItem(HISTORY_WIDTH_KEY, stored);
    await openView();
    expect((document.querySelector('.chat-history') as HTMLElement).style.width).toBe(`${width}px`);
  });
});

describe('ChatView attachments', () => {
  it('of three files of which the second fails attaches the first, shows the core text and skips the third', async () => {
    const info = (name: string, sizeBytes: number) => ({ id: `id-${name}`, name, mime: 'text/plain', sizeBytes, path: '', indexed: true });
    const { bridge } = await openView({
      attachment_add: ({ name }: { name: string }) => {
        if (name === 'big.bin') throw 'вложение больше лимита 50 МБ';
        return info(name, 1536);
      },
      chat: () => 1,
    });
    const files = [
      new File(['abc'], 'a.txt', { type: 'text/plain' }),
      new File([new Uint8Array([0, 255])], 'big.bin'),
      new File(['z'], 'c.txt', { type: 'text/plain' }),
    ];
    const chooser = document.querySelector('input[type=file]') as HTMLInputElement;
    Object.defineProperty(chooser, 'files', { value: files, configurable: true });
    await act(async () => fireEvent.change(chooser));
    await waitFor(() => expect(notice()).toBe('вложение больше лимита 50 МБ'));

    expect(bridge.callsOf('attachment_add')).toEqual([
      { name: 'a.txt', mime: 'text/plain', data: [97, 98, 99] },
      { name: 'big.bin', mime: 'application/octet-stream', data: [0, 255] },
    ]);
    const chip = button('a.txt ×');
    expect(chip.title).toBe('a.txt · 1.5 КБ');

    await say('Что в файле?');
    expect(bridge.callsOf('chat')[0].messages).toEqual([{ role: 'user', content: 'Что в файле?', attachments: ['id-a.txt'] }]);
    await act(async () => fireEvent.click(chip));
    expect(screen.queryByRole('button', { name: 'a.txt ×' })).toBeNull();
  });
});
