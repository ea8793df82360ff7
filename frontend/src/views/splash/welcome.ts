// The welcome animation switch; it belongs to the machine, not the account.

const KEY = 'kelno-welcome-animation';

/** False only when the switch is stored as "off"; an unreadable storage counts as on. */
export function welcomeAnimationEnabled(): boolean {
  try {
    return localStorage.getItem(KEY) !== 'off';
  } catch {
    return true;
  }
}

export function setWelcomeAnimation(on: boolean): void {
  try {
    localStorage.setItem(KEY, on ? 'on' : 'off');
  } catch {
    // Without storage the animation simply stays on.
  }
}
