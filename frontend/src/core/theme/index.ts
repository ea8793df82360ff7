// The designs and the state on the page's root element that selects them:
// data-design, data-motion, data-mode and the variable --font-size.
// The style sheets key everything on these, so switching never reloads.

import { fitFontStacks } from './fontStacks';

export const designs = [
  { id: 'dark', name: 'Тёмная', description: 'Обычная тёмная тема, включена по умолчанию' },
  { id: 'light', name: 'Светлая', description: 'Светлый интерфейс в духе macOS' },
  { id: 'cyberpunk', name: 'Cyberpunk', description: 'Неоновый терминал, глитчи и скан-линии' },
  { id: 'systemshock', name: 'System Shock', description: 'Индустриальный металл, фосфор и помехи' },
  { id: 'web20', name: 'Web 2.0', description: 'Светлый Windows 2000 и форумы' },
] as const;

export type Design = (typeof designs)[number]['id'];

export const glitchLevels = [
  { id: 'none', label: 'Выкл', hint: 'Сигнал чистый: анимации нет.' },
  { id: 'subtle', label: 'Тонкий', hint: 'Редкие срывы строк и лёгкое дрожание заголовков.' },
  { id: 'normal', label: 'Обычный', hint: 'Постоянный RGB-сдвиг, скан-линии и короткие помехи.' },
  { id: 'hard', label: 'Жёсткий', hint: 'Частые полосы, дрожание панелей и заметный глитч.' },
  { id: 'aggressive', label: 'Сбой', hint: 'Максимальный сбой сигнала: рябь, разрывы и цветные копии.' },
] as const;

export type GlitchLevel = (typeof glitchLevels)[number]['id'];

/** The font sizes the settings offer, in pixels. */
export const fontSizes = [13, 14, 15, 16, 18] as const;

export const defaultFontSize = 14;

export function isDesign(value: unknown): value is Design {
  return designs.some((d) => d.id === value);
}

const root = () => document.documentElement;

/**
 * Shows `design`, with its font stacks fitted to this machine. Anything that
 * is not one of the designs (an empty event payload, for one) leaves the page
 * as it is.
 */
export function applyDesign(design: unknown): void {
  if (!isDesign(design) || root().dataset.design === design) return;
  root().dataset.design = design;
  fitFontStacks();
}

export function applyMotion(on: boolean): void {
  root().dataset.motion = on ? 'on' : 'off';
}

/** "pro" hides the help marks; every other interface mode is "novice". */
export function applyInterfaceMode(mode: unknown): void {
  root().dataset.mode = mode === 'pro' ? 'pro' : 'novice';
}

/** Scales the whole interface: every size is a multiple of --font-size. */
export function applyFontSize(px: number): void {
  root().style.setProperty('--font-size', `${px}px`);
}

/**
 * The class the workspace root carries for a glitch level: only under
 * "cyberpunk", with motion on and a level other than "none"; else none.
 */
export function glitchClass(design: string, motion: boolean, level: string | null | undefined): string {
  if (design !== 'cyberpunk' || !motion || !level || level === 'none') return '';
  return `glitch-${level}`;
}
