// The signed-in user's interface settings while the workspace is open: read
// once, shown on the page (font size, design, motion, interface mode and
// language), and saved whole on every change made anywhere in the workspace.

import { useCallback, useEffect, useRef, useState } from 'react';
import { emit, invoke } from '../../core/bridge';
import type { AccountSettings, AppSettings } from '../../core/commands';
import { setLanguage } from '../../core/i18n';
import { applyDesign, applyFontSize, applyInterfaceMode, applyMotion, defaultFontSize, isDesign } from '../../core/theme';
import { errorText } from '../../ui/useAction';
import type { AgentModeId } from './Sidebar';

export const SETTINGS_LOAD_FAILED = 'Не удалось загрузить настройки профиля';

/** The page's design as the start page left it, else "dark". */
function designOnPage(): string {
  const shown = typeof document === 'undefined' ? undefined : document.documentElement.dataset.design;
  return isDesign(shown) ? shown : 'dark';
}

export interface ShellSettings {
  /** The last record read or saved; null until the first read succeeds. */
  settings: AccountSettings | null;
  fontSize: number;
  agentMode: AgentModeId;
  design: string;
  closeToTray: boolean;
  themeAnimations: boolean;
  setFontSize: (px: number) => void;
  setDesign: (design: string) => void;
  setCloseToTray: (on: boolean) => void;
  setThemeAnimations: (on: boolean) => void;
  /** The core has switched (and stored) the agent mode. */
  agentModeChanged: (mode: AgentModeId) => void;
  /** Saves the held record with `changes` applied; nothing is saved before a record was read. */
  save: (changes: Partial<AppSettings>) => void;
  /** Saves a whole record given by a view. */
  saveRecord: (record: AppSettings) => void;
  /** Shows a record the core already holds, without saving it. */
  reload: (record: AccountSettings) => void;
  /** Changes the held record without saving it (the core changed it already). */
  patchHeld: (change: (record: AccountSettings) => AccountSettings) => void;
}

/**
 * `onError` receives the text for the workspace's error banner: a failed
 * first read or a failed save.
 */
export function useShellSettings(onError: (text: string) => void): ShellSettings {
  const [settings, setSettings] = useState<AccountSettings | null>(null);
  const [fontSize, setFontSizeState] = useState(defaultFontSize);
  const [agentMode, setAgentMode] = useState<AgentModeId>('build');
  const [design, setDesignState] = useState(designOnPage);
  const [closeToTray, setCloseToTrayState] = useState(false);
  const [themeAnimations, setThemeAnimationsState] = useState(true);
  const held = useRef<AccountSettings | null>(null);
  const alive = useRef(true);
  const reportError = useRef(onError);
  useEffect(() => {
    reportError.current = onError;
  });

  const show = useCallback((record: AccountSettings, agentModeFromRecord: AgentModeId) => {
    held.current = record;
    setSettings(record);
    const px = Number.isFinite(record.font_size) && record.font_size > 0 ? record.font_size : defaultFontSize;
    setFontSizeState(px);
    setAgentMode(agentModeFromRecord);
    const design = isDesign(record.design) ? record.design : 'dark';
    setDesignState(design);
    applyDesign(design);
    setCloseToTrayState(record.close_to_tray === true);
    setThemeAnimationsState(record.theme_animations !== false);
    setLanguage(record.language === 'en' ? 'en' : 'ru');
  }, []);

  useEffect(() => {
    alive.current = true;
    invoke('settings_get')
      .then((record) => {
        if (!alive.current) return;
        show(record, record.agent_mode === 'plan' ? 'plan' : 'build');
        // The shell paints windows it opens later in the account's design.
        void emit('settings:design', isDesign(record.design) ? record.design : 'dark').catch(() => {});
      })
      .catch(() => alive.current && reportError.current(SETTINGS_LOAD_FAILED));
    return () => {
      alive.current = false;
    };
  }, [show]);

  // The page follows the state on every change. The design is shown where it
  // changes, so that a design another window sent while the workspace was
  // loading is not covered by the one the workspace started with.
  useEffect(() => applyFontSize(fontSize), [fontSize]);
  useEffect(() => applyMotion(themeAnimations), [themeAnimations]);

  const saveRecord = useCallback(
    (record: AppSettings) => {
      invoke('settings_save', { settings: record })
        .then((saved) => {
          if (!alive.current) return;
          show(saved, saved.agent_mode === 'plan' ? 'plan' : 'build');
          applyInterfaceMode(saved.interface_mode);
          void emit('settings:design', isDesign(saved.design) ? saved.design : 'dark').catch(() => {});
        })
        .catch((error: unknown) => alive.current && reportError.current(errorText(error)));
    },
    [show],
  );

  const save = useCallback(
    (changes: Partial<AppSettings>) => {
      if (held.current) saveRecord({ ...held.current, ...changes });
    },
    [saveRecord],
  );

  const reload = useCallback(
    (record: AccountSettings) => {
      show(record, record.agent_mode === 'plan' ? 'plan' : 'build');
      applyInterfaceMode(record.interface_mode);
    },
    [show],
  );

  const patchHeld = useCallback((change: (record: AccountSettings) => AccountSettings) => {
    if (!held.current) return;
    held.current = change(held.current);
    setSettings(held.current);
  }, []);

  const agentModeChanged = useCallback(
    (mode: AgentModeId) => {
      setAgentMode(mode);
      patchHeld((record) => ({ ...record, agent_mode: mode }));
    },
    [patchHeld],
  );

  const setFontSize = useCallback(
    (px: number) => {
      setFontSizeState(px);
      save({ font_size: px });
    },
    [save],
  );
  const setDesign = useCallback(
    (value: string) => {
      setDesignState(value);
      applyDesign(value);
      save({ design: value });
    },
    [save],
  );
  const setCloseToTray = useCallback(
    (on: boolean) => {
      setCloseToTrayState(on);
      save({ close_to_tray: on });
    },
    [save],
  );
  const setThemeAnimations = useCallback(
    (on: boolean) => {
      setThemeAnimationsState(on);
      save({ theme_animations: on });
    },
    [save],
  );

  return {
    settings,
    fontSize,
    agentMode,
    design,
    closeToTray,
    themeAnimations,
    setFontSize,
    setDesign,
    setCloseToTray,
    setThemeAnimations,
    agentModeChanged,
    save,
    saveRecord,
    reload,
    patchHeld,
  };
}
