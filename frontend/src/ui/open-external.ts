import { invoke } from '../core/bridge';

/**
 * Opens a web link in the user's browser. The core decides what it accepts;
 * a refused link simply does nothing.
 */
export async function openExternal(url: string): Promise<void> {
  try {
    await invoke('open_external', { url });
  } catch {
    // Nothing to show: the link stays where it is.
  }
}
