import { useCallback, useEffect, useEffectEvent, useLayoutEffect, useRef, useState, type DragEvent } from 'react';
import { invoke, listen, type UnlistenFn } from '../../core/bridge';
import type { AttachmentInfo, ChatChunkEvent, ChatDone, ChatMessage, ChatTurnMessage, ConversationSummary, ModelStatus } from '../../core/commands';
import { translate } from '../../core/i18n';
import { errorText } from '../../ui/useAction';
import type { Draft } from '../workspace/shellTypes';
import { answerNotice } from './answerNotice';
import { attachFiles } from './attachments';
import { Composer } from './Composer';
import { HistoryColumn, HistorySplitter } from './HistoryColumn';
import { HISTORY_HIDDEN_KEY, readHistoryHidden, readHistoryWidth, storeHistoryPref } from './historyPrefs';
import { MessageList } from './MessageList';
import { useAnswerStream } from './useAnswerStream';
import { Welcome } from './Welcome';
import './ChatView.css';

export interface ChatViewProps {
  model: ModelStatus;
  hidden: boolean;
  draft: Draft | null;
  autoSpeak: boolean;
  onOpenGuides?: () => void;
  onOpenModels?: () => void;
}

const MAX_TOKENS = 4096;

const hasAnswer = (messages: ChatMessage[]) => messages.some((m) => m.role === 'assistant' && m.content.trim() !== '');

/** A plain conversation with the running local model, with saved conversations beside it. */
export default function ChatView({ model, hidden, draft, autoSpeak, onOpenGuides, onOpenModels }: ChatViewProps) {
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [input, setInput] = useState('');
  const [generating, setGenerating] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [speed, setSpeed] = useState(1);
  const [speaking, setSpeaking] = useState<number | null>(null);
  const [currentId, setCurrentId] = useState<string | null>(null);
  const [rows, setRows] = useState<ConversationSummary[]>([]);
  const [attachments, setAttachments] = useState<AttachmentInfo[]>([]);
  const [attaching, setAttaching] = useState(false);
  const [dropping, setDropping] = useState(false);
  const [historyHidden, setHistoryHidden] = useState(readHistoryHidden);
  const [historyWidth, setHistoryWidth] = useState(readHistoryWidth);
  const [scrollMark, setScrollMark] = useState(0);
  // Each conversation put on screen gets a list of its own.
  const [shownConversation, setShownConversation] = useState(0);
  // The view starts its work the first time it is shown.
  const [started, setStarted] = useState(!hidden);
  if (!hidden && !started) setStarted(true);
  // A text handed in by the workspace replaces the input once per id.
  const [draftId, setDraftId] = useState<number | null>(null);
  if (draft && draft.id !== draftId) {
    setDraftId(draft.id);
    setInput(draft.text);
  }

  const field = useRef<HTMLTextAreaElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const request = useRef(0);
  // The request whose "chat:done" has arrived.
  const ended = useRef(0);
  const saving = useRef(false);
  const lastSaved = useRef('');
  // Changes whenever another conversation is put on screen.
  const conversation = useRef(0);
  const [saveRound, setSaveRound] = useState(0);
  const stream = useAnswerStream(setMessages);

  // A failed reading leaves the column as it was.
  const reloadHistory = useCallback(() => invoke('chat_history_list').then(setRows, () => {}), []);

  const speak = useCallback((text: string, index: number, atSpeed: number) => {
    setSpeaking(index);
    setNotice(null);
    invoke('voice_say', { текст: text, speed: atSpeed })
      .catch((e: unknown) => setNotice(errorText(e)))
      .finally(() => setSpeaking(null));
  }, []);

  const onChunk = useEffectEvent((p: ChatChunkEvent) => {
    if (p.request_id === request.current) stream.append(p.delta);
  });

  const onDone = useEffectEvent((p: ChatDone) => {
    if (p.request_id !== request.current) return;
    ended.current = p.request_id;
    const answer = stream.finish();
    setGenerating(false);
    setNotice(answerNotice(p));
    if (autoSpeak && p.outcome !== 'stop' && answer.trim() !== '') speak(answer, -1, speed);
  });

  useEffect(() => {
    if (!started) return;
    reloadHistory();
    let gone = false;
    const undo: UnlistenFn[] = [];
    const keep = (u: UnlistenFn) => (gone ? u() : undo.push(u));
    listen<ChatChunkEvent>('chat:chunk', (e) => onChunk(e.payload)).then(keep, () => {});
    listen<ChatDone>('chat:done', (e) => onDone(e.payload)).then(keep, () => {});
    return () => {
      gone = true;
      undo.forEach((u) => u());
    };
  }, [started, reloadHistory]);

  useEffect(() => storeHistoryPref(HISTORY_HIDDEN_KEY, historyHidden ? '1' : '0'), [historyHidden]);

  useEffect(() => {
    if (draftId === null) return;
    const timer = setTimeout(() => field.current?.focus(), 0);
    return () => clearTimeout(timer);
  }, [draftId]);

  // A finished conversation that differs from what this view saved last is saved.
  useEffect(() => {
    if (generating || saving.current || !hasAnswer(messages)) return;
    const pairs = messages.map(({ role, content }) => ({ role, content }));
    const form = JSON.stringify(pairs);
    if (form === lastSaved.current) return;
    saving.current = true;
    const savedFor = conversation.current;
    invoke('chat_history_save', { id: currentId, messages: pairs })
      .then((saved) => {
        lastSaved.current = form;
        if (conversation.current === savedFor) setCurrentId(saved.id);
        setSaveRound((n) => n + 1);
        void reloadHistory();
      })
      .catch(() => {
        // The next change tries again.
      })
      .finally(() => {
        saving.current = false;
      });
  }, [generating, messages, currentId, saveRound, reloadHistory]);

  async function send() {
    const text = input.trim();
    if (!text || generating || !model.running) return;
    const asked = [...messages, { role: 'user', content: text }];
    setMessages([...asked, { role: 'assistant', content: '' }]);
    setScrollMark((n) => n + 1);
    stream.begin();
    setInput('');
    setGenerating(true);
    setNotice(null);
    const id = ++request.current;
    const turn: ChatTurnMessage[] = asked.map(({ role, content }) => ({ role, content }));
    if (attachments.length > 0) turn[turn.length - 1].attachments = attachments.map((a) => a.id);
    try {
      await invoke('chat', { requestId: id, messages: turn, maxTokens: MAX_TOKENS });
    } catch (e) {
      // A turn that already ended through "chat:done" keeps what it showed.
      if (request.current !== id || ended.current === id) return;
      setGenerating(false);
      setNotice(errorText(e));
      if (stream.isAttached()) setMessages((list) => list.slice(0, asked.length));
    }
  }

  // The composer keeps one send function, so that it is not drawn again with every streamed frame.
  const latestSend = useRef(send);
  useLayoutEffect(() => {
    latestSend.current = send;
  });
  const onSend = useCallback(() => void latestSend.current(), []);

  function showConversation(id: string | null, list: ChatMessage[]) {
    conversation.current += 1;
    setShownConversation((n) => n + 1);
    stream.detach();
    setCurrentId(id);
    setMessages(list);
    setInput('');
    setNotice(null);
    setAttachments([]);
  }

  async function open(id: string) {
    try {
      const saved = await invoke('chat_history_get', { id });
      showConversation(saved.id, saved.messages);
      setScrollMark((n) => n + 1);
    } catch (e) {
      setNotice(errorText(e));
    }
  }

  async function remove(id: string) {
    try {
      setRows(await invoke('chat_history_delete', { id }));
      if (id === currentId) showConversation(null, []);
    } catch (e) {
      setNotice(errorText(e));
    }
  }

  const addFiles = useCallback(async (files: File[]) => {
    setAttaching(true);
    const failure = await attachFiles(files, (info) => setAttachments((list) => [...list, info]));
    setAttaching(false);
    if (failure !== null) setNotice(failure);
  }, []);

  const removeAttachment = useCallback((index: number) => setAttachments((list) => list.filter((_, i) => i !== index)), []);

  const suggest = useCallback((text: string) => {
    setInput(text);
    field.current?.focus();
  }, []);

  function dragOver(e: DragEvent) {
    if (!e.dataTransfer.types.includes('Files')) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    setDropping(true);
  }

  function drop(e: DragEvent) {
    if (!e.dataTransfer.types.includes('Files')) return;
    e.preventDefault();
    setDropping(false);
    const files = Array.from(e.dataTransfer.files);
    if (files.length > 0 && !attaching) void addFiles(files);
  }

  return (
    <section className="panel chat-view" hidden={hidden}>
      <header className="chat-head">
        <h2>Чат с моделью</h2>
        <div className="chat-head-actions">
          <button type="button" onClick={() => showConversation(null, [])}>
            {translate('Новый чат')}
          </button>
          <button type="button" aria-pressed={historyHidden} onClick={() => setHistoryHidden((h) => !h)}>
            {historyHidden ? translate('Показать историю') : translate('Скрыть историю')}
          </button>
        </div>
      </header>
      <div ref={body} className="chat-body">
        {!historyHidden && (
          <>
            <HistoryColumn rows={rows} currentId={currentId} width={historyWidth} onOpen={open} onDelete={remove} />
            <HistorySplitter width={historyWidth} onWidth={setHistoryWidth} body={body} />
          </>
        )}
        <div
          className={dropping ? 'chat-main chat-main--drop' : 'chat-main'}
          onDragOver={dragOver}
          onDragLeave={() => setDropping(false)}
          onDrop={drop}
        >
          {messages.length === 0 ? (
            <Welcome
              running={model.running}
              recipe={model.recipe}
              onSuggest={suggest}
              onOpenGuides={onOpenGuides}
              onOpenModels={onOpenModels}
            />
          ) : (
            <MessageList
              key={shownConversation}
              messages={messages}
              shown={!hidden}
              scrollMark={scrollMark}
              speaking={speaking}
              speed={speed}
              onSpeak={speak}
              onSpeed={setSpeed}
            />
          )}
          {generating && (
            <button type="button" className="chat-stop danger" onClick={() => void invoke('stop_generation').catch(() => {})}>
              {translate('остановить ответ')}
            </button>
          )}
          {notice && <p className="chat-notice">{notice}</p>}
          <Composer
            input={input}
            onInput={setInput}
            onSend={onSend}
            running={model.running}
            generating={generating}
            attaching={attaching}
            onFiles={addFiles}
            attachments={attachments}
            onRemove={removeAttachment}
            field={field}
          />
        </div>
      </div>
    </section>
  );
}
