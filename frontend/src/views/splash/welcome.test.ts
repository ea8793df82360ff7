import { afterEach, describe, expect, it, vi } from 'vitest';
import { setWelcomeAnimation, welcomeAnimationEnabled } from './welcome';

afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
});

describe('welcome animation switch', () => {
  it.each([
    [null, true],
    ['off', false],
    ['on', true],
    ['OFF', true],
    ['false', true],
  ])('stored %j reads as enabled: %s', (stored, enabled) => {
    if (stored !== null) localStorage.setItem('kelno-welcome-animation', stored);
    expect(welcomeAnimationEnabled()).toBe(enabled);
  });

  it('writes "on" and "off", and shrugs off a storage that refuses', () => {
    setWelcomeAnimation(false);
    expect(localStorage.getItem('kelno-welcome-animation')).toBe('off');
    setWelcomeAnimation(true);
    expect(localStorage.getItem('kelno-welcome-animation')).toBe('on');

    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    expect(() => setWelcomeAnimation(false)).not.toThrow();
  });
});
