import { useCallback, useEffect, useRef, useState } from 'react';
import { appVersion, currentWindowLabel, invoke } from '../../core/bridge';
import type { ModelStatus, ProfileView } from '../../core/commands';
import type { AgentProps } from '../agent/Agent';
import type { ChatViewProps } from '../chat/ChatView';
import { translate, type Language } from '../../core/i18n';
import { glitchClass } from '../../core/theme';
import type { Session } from '../../core/session';
import { onDemand } from '../../ui/onDemand';
import { writeStored } from '../../ui/storage';
import { errorText } from '../../ui/useAction';
import { useLanguage } from '../../ui/useLanguage';
import CommandPalette, { tabEntries, usePaletteKeys, type PaletteEntry } from './CommandPalette';
import FirstRun, { SETTINGS_SECTION_KEY } from './FirstRun';
import { ErrorBanner, Footer, Header, ListeningIndicator, LoadingScreen, Toast } from './ShellParts';
import Sidebar from './Sidebar';
import TabView from './TabView';
import type { ModelDockProps } from './ModelDock';
import type { Draft, VoiceCommand } from './shellTypes';
import {
  NEVER_SHOWN_TAB,
  loadMenuLayout,
  loadWorkspaceVisibility,
  paneWidths,
  saveMenuLayout,
  saveWorkspaceVisibility,
  tabTable,
  type MenuLayout,
  type TabKey,
  type WorkspaceVisibility,
} from './tabs';
import { useModelStatus } from './useModelStatus';
import { usePaneWidth } from './usePaneWidth';
import { useShellEvents } from './useShellEvents';
import { useShellSettings } from './useShellSettings';
import { useToast } from './useToast';
import { windowView } from './windowViews';
import './Workspace.css';

// Drawn with the frame as empty stand-ins, filled in as their modules arrive.
const HiddenPanel = ({ hidden }: { hidden?: boolean }) => <div className="panel" hidden={hidden} />;
const Agent = onDemand<AgentProps>(() => import('../agent/Agent'), HiddenPanel);
const ChatView = onDemand<ChatViewProps>(() => import('../chat/ChatView'), HiddenPanel);
const ModelDock = onDemand<ModelDockProps>(
  () => import('./ModelDock'),
  ({ width }) => <aside className="model-dock" style={{ width }} />,
);

// The palette's "Промпт-конструктор" scrolls the guides to this heading once they show.
const PROMPT_COACH_HEADING = 'prompt-coach-title';
const PROMPT_COACH_SCROLL_MS = 80;

export interface WorkspaceProps {
  session: Session;
  onLogout: () => void;
}

/** The signed-in page: a secondary window's own view, or the main workspace. */
export default function Workspace(props: WorkspaceProps) {
  return windowView(currentWindowLabel()) ?? <MainWorkspace {...props} />;
}

function MainWorkspace({ session, onLogout }: WorkspaceProps) {
  useLanguage();
  const [tab, setTab] = useState<TabKey>('chat');
  // The settings view edits the layout; until then it is the stored one.
  const [layout] = useState<MenuLayout>(loadMenuLayout);
  const [visibility, setVisibility] = useState<WorkspaceVisibility>(loadWorkspaceVisibility);
  const [collapsed, setCollapsed] = useState(false);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [banner, setBanner] = useState<string | null>(null);
  const [profile, setProfile] = useState<ProfileView | null>(null);
  const [version, setVersion] = useState<string | null>(null);
  const [glitch, setGlitch] = useState<string | null>(null);
  const [listening, setListening] = useState(false);
  // Drafts are handed to the chat and the agent by the guides and the skills panel.
  const [chatDraft] = useState<Draft | null>(null);
  const [agentDraft] = useState<Draft | null>(null);
  const [voiceCommand, setVoiceCommand] = useState<VoiceCommand | null>(null);
  const sidebar = usePaneWidth(paneWidths.sidebar, 1);
  const dock = usePaneWidth(paneWidths.dock, -1);
  const toast = useToast();
  const status = useModelStatus();
  const shell = useShellSettings(setBanner);
  const body = useRef<HTMLElement>(null);

  const openTab = useCallback((next: TabKey) => {
    setTab(next === NEVER_SHOWN_TAB ? 'agent' : next);
  }, []);

  // The agent view starts at the top of the body whenever its tab is opened.
  useEffect(() => {
    if (tab === 'agent' && body.current) body.current.scrollTop = 0;
  }, [tab]);

  // Layout and visibility go back to storage on every change, the loaded ones at once.
  useEffect(() => saveMenuLayout(layout), [layout]);
  useEffect(() => saveWorkspaceVisibility(visibility), [visibility]);

  useEffect(() => {
    let alive = true;
    invoke('get_profile')
      .then((answer) => alive && setProfile(answer))
      .catch((error: unknown) => alive && setBanner(errorText(error)));
    invoke('voice_theme_settings')
      .then((answer) => alive && setGlitch(glitchOf(answer)))
      .catch(() => {});
    appVersion()
      .then((text) => alive && setVersion(text))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);

  const { settings, patchHeld } = shell;
  useShellEvents({
    toast: toast.show,
    refreshModel: status.refresh,
    ask: (question) => {
      openTab('chat');
      invoke('chat', { messages: [{ role: 'user', content: `Объясни: ${question}` }] }).catch(() => {});
    },
    trayVoice: (on) => patchHeld((record) => ({ ...record, voice: { ...record.voice, enabled: on, auto_load: on } })),
    listening: setListening,
    voiceCommand: (text) => {
      openTab('agent');
      setVoiceCommand({ id: Date.now(), text });
    },
  });

  const togglePalette = useCallback(() => setPaletteOpen((open) => !open), []);
  const closePalette = useCallback(() => setPaletteOpen(false), []);
  usePaletteKeys(paletteOpen, togglePalette, closePalette);

  const openEngines = useCallback(() => {
    writeStored(SETTINGS_SECTION_KEY, 'engines');
    openTab('settings');
  }, [openTab]);

  const saveLanguage = useCallback(
    (language: Language) => {
      if (settings) shell.save({ language, voice: { ...settings.voice, language } });
    },
    [settings, shell],
  );

  // Made on every draw, so their texts follow the language.
  const commands: PaletteEntry[] = [
    ...tabEntries(tabTable, layout.hidden, openTab),
    ...paletteActions({ visibility, setVisibility, openTab }),
  ];

  const model = status.model;
  if (!model) return <LoadingScreen />;

  const interfaceMode = settings?.interface_mode ?? 'novice';
  const autoSpeak = settings?.voice?.speech_studio?.auto_speak === true;
  const rootClass = ['app', glitchClass(shell.design, shell.themeAnimations, glitch)].filter(Boolean).join(' ');
  const bodyClass = ['app-body', 'cp-draft-frame', tab === 'agent' && 'app-body--agent', tab === 'chat' && 'app-body--chat']
    .filter(Boolean)
    .join(' ');

  return (
    <div className={rootClass}>
      <div className="cp-scanlines" aria-hidden="true" />
      {(['tl', 'tr', 'bl', 'br'] as const).map((corner) => (
        <div key={corner} className={`cp-corner cp-corner--${corner}`} aria-hidden="true" />
      ))}
      {visibility.sidebar ? (
        <Sidebar
          layout={layout}
          current={tab}
          onSelect={openTab}
          collapsed={collapsed}
          onToggleCollapsed={() => setCollapsed((c) => !c)}
          width={sidebar.width}
          onResizeStart={sidebar.startResize}
          interfaceMode={interfaceMode}
          agentMode={shell.agentMode}
          onAgentMode={shell.agentModeChanged}
          onToast={toast.show}
          onOpenPalette={() => setPaletteOpen(true)}
          onLanguage={saveLanguage}
        />
      ) : (
        <button
          type="button"
          className="sidebar-show"
          title={translate('Показать сайдбар')}
          aria-label={translate('Показать сайдбар')}
          onClick={() => setVisibility((v) => ({ ...v, sidebar: true }))}
        >
          ☰
        </button>
      )}
      <div className="app-column">
        {visibility.header && (
          <Header
            tab={tab}
            interfaceMode={interfaceMode}
            modelRunning={model.running}
            onOpenLibrary={() => openTab('library')}
            onOpenPalette={() => setPaletteOpen(true)}
            onOpenGuides={() => openTab('guides')}
          />
        )}
        <div className="app-workspace">
          <section ref={body} className={bodyClass}>
            {banner !== null && <ErrorBanner text={banner} onClose={() => setBanner(null)} />}
            <Agent
              hidden={tab !== 'agent'}
              voiceCommand={voiceCommand}
              draft={agentDraft}
              autoSpeak={autoSpeak}
              onOpenResources={() => openTab('resources')}
              onOpenLibrary={() => openTab('library')}
            />
            <ChatView
              model={model}
              hidden={tab !== 'chat'}
              draft={chatDraft}
              autoSpeak={autoSpeak}
              onOpenGuides={() => openTab('guides')}
              onOpenModels={() => openTab('library')}
            />
            <TabView
              tab={tab}
              model={model}
              profileLoaded={profile !== null}
              openTab={openTab}
              openEngines={openEngines}
            />
          </section>
          {visibility.dock && (
            <ModelDock
              model={model}
              onChange={(next: ModelStatus) => status.setModel(next)}
              session={session}
              onLogout={onLogout}
              profile={profile}
              width={dock.width}
              onOpenLibrary={() => openTab('library')}
              onResizeStart={dock.startResize}
            />
          )}
        </div>
        {visibility.footer && <Footer tab={tab} version={version} />}
      </div>
      {toast.text !== null && <Toast text={toast.text} />}
      {listening && <ListeningIndicator />}
      <CommandPalette open={paletteOpen} onClose={closePalette} commands={commands} />
      <FirstRun onOpenTab={openTab} />
    </div>
  );
}

/** The glitch level of an answer of the voice theme commands, or none. */
function glitchOf(answer: unknown): string | null {
  if (typeof answer !== 'object' || answer === null) return null;
  const level = (answer as Record<string, unknown>)['глитч'];
  return typeof level === 'string' ? level : null;
}

interface PaletteActionContext {
  visibility: WorkspaceVisibility;
  setVisibility: (change: (v: WorkspaceVisibility) => WorkspaceVisibility) => void;
  openTab: (tab: TabKey) => void;
}

/** The palette's actions after the tabs, with their texts translated. */
function paletteActions({ visibility, setVisibility, openTab }: PaletteActionContext): PaletteEntry[] {
  const entry = (id: string, label: string, hint: string, group: string, icon: string, run: () => void) => ({
    id,
    label: translate(label),
    hint: translate(hint),
    group: translate(group),
    icon,
    run,
  });
  return [
    entry(
      'agent-window',
      'ИИ хелпер в отдельном окне',
      'Открыть агент в своём окне, не переключая вкладку',
      'Действия',
      '↗',
      () => void invoke('agent_open_window').catch(() => {}),
    ),
    entry('rag-window', 'Открыть RAG', 'Добавить документы и искать по ним', 'Действия', '▣', () => openTab('rag')),
    entry('models-window', 'Открыть библиотеку моделей', 'Все скачанные GGUF в основном окне', 'Действия', '▦', () =>
      openTab('library'),
    ),
    entry(
      'toggle-sidebar',
      visibility.sidebar ? 'Скрыть сайдбар' : 'Показать сайдбар',
      'Освободить место для контента или вернуть навигацию',
      'Вид',
      '▭',
      () => setVisibility((v) => ({ ...v, sidebar: !v.sidebar })),
    ),
    entry(
      'toggle-dock',
      visibility.dock ? 'Скрыть панель модели' : 'Показать панель модели',
      'Убрать или вернуть запуск модели справа',
      'Вид',
      '▯',
      () => setVisibility((v) => ({ ...v, dock: !v.dock })),
    ),
    entry(
      'prompt-coach',
      'Промпт-конструктор',
      'Собрать промпт для кода, анализа, исследования или агента',
      'Обучение',
      '✎',
      () => {
        openTab('guides');
        setTimeout(
          () => document.getElementById(PROMPT_COACH_HEADING)?.scrollIntoView({ behavior: 'smooth', block: 'start' }),
          PROMPT_COACH_SCROLL_MS,
        );
      },
    ),
    entry(
      'skills-help',
      'Как пользоваться навыками',
      'Найти навык, проверить разрешения и подключить через @имя',
      'Обучение',
      '⌘',
      () => openTab('skills'),
    ),
  ];
}
