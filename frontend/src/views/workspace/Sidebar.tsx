import { useEffect, useState, type CSSProperties, type PointerEvent } from 'react';
import { invoke } from '../../core/bridge';
import type { MemoryNow } from '../../core/commands';
import { setLanguage, translate, type Language } from '../../core/i18n';
import { errorText } from '../../ui/useAction';
import { useLanguage } from '../../ui/useLanguage';
import {
  MODULES_TAB,
  findTab,
  isDefaultMain,
  sidebarGroups,
  type MenuLayout,
  type TabEntry,
  type TabKey,
} from './tabs';
import './Sidebar.css';

export type AgentModeId = 'plan' | 'build';

const agentModes: ReadonlyArray<{ id: AgentModeId; label: string }> = [
  { id: 'plan', label: 'План' },
  { id: 'build', label: 'Работа' },
];

export const agentModeNotes: Readonly<Record<AgentModeId, string>> = {
  plan: 'план — только читает и планирует, ничего не меняет.',
  build: 'работа — читает, пишет и запускает программы.',
};

const MEMORY_POLL_MS = 2000;
const MODE_ERROR_TOAST_MS = 7000;
const METER_CELLS = 6;

export interface SidebarProps {
  /** The user's menu layout. */
  layout: MenuLayout;
  /** The tab shown in the body; a tab without a button here marks nothing. */
  current: string;
  onSelect: (tab: TabKey) => void;
  collapsed: boolean;
  onToggleCollapsed: () => void;
  /** The expanded width in px. */
  width: number;
  /** Pointer down on the resize handle: the shell follows the drag. */
  onResizeStart: (event: PointerEvent<HTMLDivElement>) => void;
  /** The settings' `interface_mode`; "pro" shortens the tooltips to the labels. */
  interfaceMode: string;
  agentMode: string;
  /** The core has switched the agent mode (and stored it). */
  onAgentMode: (mode: AgentModeId) => void;
  onToast: (text: string, durationMs: number) => void;
  onOpenPalette: () => void;
  /** The interface language has been switched; the shell saves it with the settings. */
  onLanguage: (language: Language) => void;
}

/** The tabs in the sidebar's order: groups (or the flat main list), the modules, then the bottom list. */
function navigationSections(layout: MenuLayout): { main: Array<{ label?: string; tabs: TabKey[] }>; bottom: TabKey[] } {
  const shown = (tabs: readonly TabKey[]) => tabs.filter((key) => !layout.hidden.includes(key));
  const main = isDefaultMain(layout.main)
    ? sidebarGroups.map((group) => ({ label: group.label, tabs: shown(group.tabs) })).filter((g) => g.tabs.length > 0)
    : [{ tabs: shown(layout.main) }];
  main.push({ label: 'модули', tabs: [MODULES_TAB] });
  return { main, bottom: shown(layout.bottom) };
}

export default function Sidebar(props: SidebarProps) {
  const { layout, collapsed, width } = props;
  useLanguage();
  const sections = navigationSections(layout);
  const style = { '--sidebar-width': `${width}px` } as CSSProperties;

  const item = (key: TabKey) => {
    const tab = findTab(key);
    return tab ? <SidebarItem key={key} tab={tab} {...props} /> : null;
  };

  return (
    <aside className={`app-sidebar${collapsed ? ' collapsed' : ''}`} style={style}>
      {!collapsed && (
        <div className="sidebar-head">
          <div className="brand-mark cp-glitch" data-glitch-text="KELNO">
            KELNO
          </div>
          <div className="sidebar-subtitle">{translate('локальный ИИ хелпер')}</div>
          <button
            type="button"
            className="sidebar-search"
            title={`${translate('Быстрый переход')} (Ctrl+K)`}
            onClick={props.onOpenPalette}
          >
            <span className="sidebar-search-icon" aria-hidden="true">
              ⌕
            </span>
            <span className="sidebar-search-label">{translate('Поиск')}</span>
            <kbd>Ctrl K</kbd>
          </button>
        </div>
      )}
      <nav className="sidebar-nav">
        {sections.main.map((section, i) => (
          <div className="sidebar-group" key={section.label ?? `list-${i}`}>
            {section.label && !collapsed && <div className="sidebar-group-label">{translate(section.label)}</div>}
            {section.tabs.map(item)}
          </div>
        ))}
        <hr className="sidebar-separator" />
        <div className="sidebar-group">{sections.bottom.map(item)}</div>
      </nav>
      {!collapsed && <AgentModeSwitch {...props} />}
      <div className="sidebar-footer">
        {!collapsed && <MemoryMeter />}
        <div className="sidebar-footer-buttons">
          <button
            type="button"
            className="sidebar-collapse"
            aria-label={translate(collapsed ? 'развернуть панель' : 'свернуть панель')}
            aria-expanded={!collapsed}
            onClick={props.onToggleCollapsed}
          >
            {collapsed ? '»' : '«'}
          </button>
          <LanguageButton onLanguage={props.onLanguage} />
        </div>
      </div>
      {!collapsed && (
        <div
          className="sidebar-resize"
          title={translate('Потяните, чтобы изменить ширину панели')}
          aria-hidden="true"
          onPointerDown={props.onResizeStart}
        />
      )}
    </aside>
  );
}

function SidebarItem({ tab, current, collapsed, interfaceMode, onSelect }: SidebarProps & { tab: TabEntry }) {
  const active = tab.key === current;
  const label = translate(tab.label);
  const tooltip = interfaceMode === 'pro' ? label : `${label} — ${translate(tab.hint)}`;
  return (
    <button
      type="button"
      className={`sidebar-item${active ? ' active' : ''}`}
      data-tone={tab.tone}
      title={tooltip}
      aria-label={collapsed ? label : undefined}
      aria-current={active ? 'page' : undefined}
      onClick={() => onSelect(tab.key)}
    >
      <span className="sidebar-item-icon" aria-hidden="true">
        {tab.icon}
      </span>
      {!collapsed && <span className="sidebar-item-label">{label}</span>}
    </button>
  );
}

function AgentModeSwitch({ agentMode, onAgentMode, onToast }: SidebarProps) {
  const choose = (mode: AgentModeId) => {
    invoke('agent_mode_set', { mode })
      .then((answer) => onAgentMode(answer.current_mode === 'plan' ? 'plan' : 'build'))
      .catch((error: unknown) => onToast(errorText(error), MODE_ERROR_TOAST_MS));
  };
  const note = agentMode === 'plan' || agentMode === 'build' ? agentModeNotes[agentMode] : null;
  return (
    <div className="sidebar-agent-mode">
      <div className="sidebar-group-label">{translate('Режим агента')}</div>
      <div className="sidebar-mode-buttons" role="radiogroup" aria-label={translate('Режим агента')}>
        {agentModes.map((mode) => (
          <button
            key={mode.id}
            type="button"
            role="radio"
            aria-checked={agentMode === mode.id}
            className={`sidebar-mode${agentMode === mode.id ? ' active' : ''}`}
            onClick={() => choose(mode.id)}
          >
            {translate(mode.label)}
          </button>
        ))}
      </div>
      {note && <p className="sidebar-mode-note">{translate(note)}</p>}
    </div>
  );
}

/** Switches the interface between Russian and English. */
export function LanguageButton({ onLanguage }: { onLanguage: (language: Language) => void }) {
  const language = useLanguage();
  const next: Language = language === 'ru' ? 'en' : 'ru';
  const name = language === 'ru' ? 'Switch to English' : 'Переключить на русский';
  return (
    <button
      type="button"
      className="sidebar-language"
      title={name}
      aria-label={name}
      onClick={() => {
        setLanguage(next);
        onLanguage(next);
      }}
    >
      {language === 'ru' ? 'EN' : 'RU'}
    </button>
  );
}

/** Percent of `used` in `total`, rounded and capped at 100. */
function percentOf(used: number, total: number): number {
  return Math.min(100, Math.round((used * 100) / total));
}

const gib = (mb: number) => (mb / 1024).toFixed(1);

/** The memory in use now, polled while the meter is shown. */
export function MemoryMeter() {
  const [snapshot, setSnapshot] = useState<MemoryNow | null>(null);

  useEffect(() => {
    let alive = true;
    const poll = () => {
      invoke('память_сейчас')
        .then((answer) => alive && setSnapshot(answer))
        .catch(() => {});
    };
    poll();
    const timer = window.setInterval(poll, MEMORY_POLL_MS);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, []);

  if (!snapshot || !snapshot.ramTotalMb) {
    return <div className="memory-meter">{translate('память: …')}</div>;
  }
  const vramTotal = snapshot.vramTotalMb;
  const vramUsed = snapshot.vramUsedMb ?? 0;
  const showVram = !snapshot['vramнеизвестна'] && !!vramTotal;
  return (
    <div className="memory-meter">
      <MeterRow
        label={translate('ОЗУ')}
        percent={percentOf(snapshot.ramUsedMb, snapshot.ramTotalMb)}
        tooltip={`оперативная память: ${gib(snapshot.ramUsedMb)} из ${gib(snapshot.ramTotalMb)} ГиБ`}
      />
      {showVram && (
        <MeterRow
          label="VRAM"
          percent={percentOf(vramUsed, vramTotal)}
          tooltip={`видеопамять: ${gib(vramUsed)} из ${gib(vramTotal)} ГиБ`}
        />
      )}
    </div>
  );
}

function MeterRow({ label, percent, tooltip }: { label: string; percent: number; tooltip: string }) {
  const lit = Math.ceil((percent / 100) * METER_CELLS);
  return (
    <div className="memory-row" title={tooltip}>
      <span className="memory-label">{label}</span>
      <span className="memory-cells" aria-hidden="true">
        {Array.from({ length: METER_CELLS }, (_, i) => (
          <span key={i} className={`memory-cell${i < lit ? ' lit' : ''}`} />
        ))}
      </span>
      <span className="memory-percent">{percent}%</span>
    </div>
  );
}
