// The designs name their fonts in stacks written for every desktop system,
// such as `-apple-system, BlinkMacSystemFont, 'SF Pro Text', 'Segoe UI',
// sans-serif`. Where the first names are not installed, WebKit asks the
// system's font matching about each missing name over and over while it
// styles the page: the workspace's first frame took thousands of fontconfig
// matches, about 70 ms of a start. So the page keeps, on its root, each font
// variable of the design shortened to the names this machine has. Text is
// drawn in the first family present either way, so the look does not change.

import { readStored, writeStored } from '../../ui/storage';

/** The design variables that hold font stacks. */
export const FONT_VARIABLES = ['--font-mono', '--font-display', '--font-body', '--heading-font'] as const;

// Names that always resolve to some font.
const GENERIC_FAMILIES = new Set([
  'serif',
  'sans-serif',
  'monospace',
  'cursive',
  'fantasy',
  'system-ui',
  'ui-serif',
  'ui-sans-serif',
  'ui-monospace',
  'ui-rounded',
  'math',
  'emoji',
  'fangsong',
]);

/** Whether the family written as `name` (quoted or not, as in the stack) can be drawn here. */
export type FamilyPresence = (name: string) => boolean;

/** The names of a font stack, as written, split at the commas outside quotes. */
export function splitStack(stack: string): string[] {
  const names: string[] = [];
  let current = '';
  let quote = '';
  for (const char of stack) {
    if (quote) {
      if (char === quote) quote = '';
    } else if (char === '"' || char === "'") {
      quote = char;
    } else if (char === ',') {
      names.push(current.trim());
      current = '';
      continue;
    }
    current += char;
  }
  names.push(current.trim());
  return names.filter((name) => name !== '');
}

const unquoted = (name: string) => name.replace(/^(['"])(.*)\1$/, '$2');

/**
 * `stack` without the families `present` says are missing; generic families
 * always stay. A stack that would be left empty stays as it is.
 */
export function fitStack(stack: string, present: FamilyPresence): string {
  const names = splitStack(stack);
  const kept = names.filter((name) => GENERIC_FAMILIES.has(name.toLowerCase()) || present(name));
  return kept.length === 0 || kept.length === names.length ? stack : kept.join(', ');
}

// Families of the page's own font faces (style sheets' @font-face): they load
// when first used, so they are there whatever the system has.
function pageFontFamilies(): Set<string> {
  const families = new Set<string>();
  const faces = (document as { fonts?: Iterable<FontFace> }).fonts;
  if (!faces || typeof faces[Symbol.iterator] !== 'function') return families;
  for (const face of faces) families.add(unquoted(face.family).toLowerCase());
  return families;
}

// A family is installed when text set in it, with a generic family behind
// it, is not as wide as in that generic family alone, for one of two generic
// families of different shapes. Null where text cannot be measured.
function measuredPresence(): FamilyPresence | null {
  const canvas = document.createElement('canvas');
  canvas.width = 1;
  canvas.height = 1;
  let context: CanvasRenderingContext2D | null = null;
  try {
    context = canvas.getContext('2d');
  } catch {
    return null;
  }
  if (!context || typeof context.measureText !== 'function') return null;
  const ctx = context;
  const sample = 'mmmmmmmmmmlli WИЖщю 0123456789';
  const unset = '1px serif';
  // The width of the sample in `font`; null when the font is not accepted.
  const width = (font: string): number | null => {
    ctx.font = unset;
    ctx.font = font;
    if (ctx.font.startsWith('1px')) return null;
    return ctx.measureText(sample).width;
  };
  const bases = ['monospace', 'serif'].map((base) => ({ base, width: width(`72px ${base}`) }));
  if (bases.some((b) => b.width === null) || bases[0].width === bases[1].width) return null;
  const pageFamilies = pageFontFamilies();
  return (name) =>
    pageFamilies.has(unquoted(name).toLowerCase()) ||
    bases.some(({ base, width: alone }) => {
      const behind = width(`72px ${name}, ${base}`);
      // A name the font parser refuses is kept: nothing is known of it.
      return behind === null || behind !== alone;
    });
}

// What the machine has is kept from start to start, so that a start fits the
// stacks without measuring (a missing family takes about a millisecond to
// measure, and the page's first frame waits for the fit); the answers are
// measured again once the page is up, in case fonts were added or removed.
export const FONT_FAMILIES_KEY = 'kelno.font-families.v1';

type Answers = Record<string, boolean>;

function storedAnswers(): Answers {
  // No prototype: a family may be called "constructor".
  const answers = Object.create(null) as Answers;
  try {
    const stored: unknown = JSON.parse(readStored(FONT_FAMILIES_KEY) ?? '{}');
    if (stored && typeof stored === 'object' && !Array.isArray(stored)) {
      for (const [name, present] of Object.entries(stored)) {
        if (typeof present === 'boolean') answers[name] = present;
      }
    }
  } catch {
    // Unreadable: measured again.
  }
  return answers;
}

// Undefined until first asked; null when text cannot be measured here (asked once).
let measurer: FamilyPresence | null | undefined;
function measure(): FamilyPresence | null {
  if (measurer === undefined) measurer = measuredPresence();
  return measurer;
}

// The root's font variables as the design sets them, fitted with `present`.
function fitRoot(present: FamilyPresence): void {
  const root = document.documentElement;
  for (const variable of FONT_VARIABLES) root.style.removeProperty(variable);
  const style = getComputedStyle(root);
  for (const variable of FONT_VARIABLES) {
    const stack = style.getPropertyValue(variable).trim();
    if (!stack) continue;
    const fitted = fitStack(stack, present);
    if (fitted !== stack) root.style.setProperty(variable, fitted);
  }
}

/**
 * Sets the root's font variables to the current design's stacks without the
 * families this machine lacks, in place of any earlier design's. Call it once
 * the page's style sheets are in, and after every change of design.
 */
export function fitFontStacks(): void {
  const answers = storedAnswers();
  let learned = false;
  fitRoot((name) => {
    if (name in answers) return answers[name];
    const present = measure();
    if (!present) return true;
    answers[name] = present(name);
    learned = true;
    return answers[name];
  });
  if (learned) writeStored(FONT_FAMILIES_KEY, JSON.stringify(answers));
}

/**
 * Measures again every family the kept answers name, and fits the stacks
 * anew when the machine's fonts have changed since they were kept.
 */
export function recheckFontFamilies(): void {
  const present = measure();
  if (!present) return;
  const answers = storedAnswers();
  let changed = false;
  for (const [name, kept] of Object.entries(answers)) {
    const now = present(name);
    if (now !== kept) {
      answers[name] = now;
      changed = true;
    }
  }
  if (!changed) return;
  writeStored(FONT_FAMILIES_KEY, JSON.stringify(answers));
  fitFontStacks();
}
