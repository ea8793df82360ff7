import { useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../../core/bridge';
import type { VoiceStatus } from '../../core/commands';
import { translate } from '../../core/i18n';
import { errorText } from '../../ui/useAction';
import './VoiceSwitch.css';

/** What the recognition takes when the tray turned it on before the switch learnt a figure. */
const DEFAULT_WEIGHT_MB = 143;

/**
 * Stores the user's voice choice in the account's settings, so that the next
 * start of the dock turns recognition on again. A failed save is not shown:
 * the switch has already done what was asked.
 */
async function saveVoiceChoice(enabled: boolean) {
  try {
    const settings = await invoke('settings_get');
    await invoke('settings_save', { settings: { ...settings, voice: { ...settings.voice, enabled, auto_load: enabled } } });
  } catch {
    // The core's voice state and the stored choice may differ until the next change.
  }
}

/** The voice on/off button with its hotkey and the memory the recognition takes. */
export default function VoiceSwitch() {
  const [status, setStatus] = useState<VoiceStatus | null>(null);
  // The first look has settled: without a status the switch still offers to turn voice on.
  const [settled, setSettled] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [hotkey, setHotkey] = useState<string | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    // This showing's own flag: the first look of an earlier showing must not act for this one.
    let active = true;
    alive.current = true;
    let stop: (() => void) | null = null;
    const firstLook = async () => {
      try {
        const current = await invoke('voice_status');
        if (!active) return;
        setStatus(current);
        const key = await invoke('voice_hotkey_enable');
        if (!active) return;
        setHotkey(key);
        if (current.on) return;
        const settings = await invoke('settings_get');
        if (!active || !settings.voice?.enabled) return;
        setBusy(true);
        const started = await invoke('voice_enable');
        if (active) setStatus(started);
      } catch (e) {
        if (active) setError(errorText(e));
      } finally {
        if (active) {
          setBusy(false);
          setSettled(true);
        }
      }
    };
    void firstLook();
    listen<boolean>('tray:voice', ({ payload }) => {
      const on = payload === true;
      setStatus((held) =>
        held && { ...held, on, listening: on, weight_mb: on ? (held.weight_mb ?? DEFAULT_WEIGHT_MB) : null },
      );
    })
      .then((unlisten) => {
        if (active) stop = unlisten;
        else unlisten();
      })
      .catch(() => {});
    return () => {
      active = false;
      alive.current = false;
      stop?.();
    };
  }, []);

  const toggle = async () => {
    const turnOn = !status?.on;
    setBusy(true);
    setError(null);
    try {
      if (turnOn) {
        const started = await invoke('voice_enable');
        if (alive.current) setStatus(started);
        const key = await invoke('voice_hotkey_enable');
        if (alive.current) setHotkey(key);
      } else {
        await invoke('voice_hotkey_disable').catch(() => {});
        const stopped = await invoke('voice_disable');
        if (alive.current) setStatus(stopped);
      }
      await saveVoiceChoice(turnOn);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  if (!status && !settled) return <div className="voice-switch muted">{translate('голос: …')}</div>;

  const on = status?.on === true;
  return (
    <div className="voice-switch">
      <div className="voice-row">
        <button
          type="button"
          className={`chip${on ? ' on' : ''}`}
          disabled={busy}
          title={translate(on ? 'выключить голос и освободить место' : 'включить голос: поднимется распознавание')}
          onClick={() => void toggle()}
        >
          {busy ? '…' : translate(on ? 'голос включён' : 'включить голос')}
        </button>
        {hotkey && (
          <span className="voice-hotkey" title={translate('горячая клавиша записи')}>
            {hotkey}
          </span>
        )}
        {on && status?.weight_mb != null && <span className="voice-weight">{status.weight_mb} МБ</span>}
        {error && (
          <span className="voice-failed" title={error}>
            {translate('не вышло')}
          </span>
        )}
      </div>
    </div>
  );
}
