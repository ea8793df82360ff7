// The history column's place on this machine: shown or hidden, and its width.
// A storage that cannot be read or written leaves the defaults in force.

import { readStored, writeStored } from '../../ui/storage';

export const HISTORY_HIDDEN_KEY = 'kelno.chat.historyHidden';
export const HISTORY_WIDTH_KEY = 'kelno.chat.historyWidth';

const DEFAULT_WIDTH = 240;
const MIN_WIDTH = 160;
const MAX_STORED_WIDTH = 480;

export function storeHistoryPref(key: string, value: string): void {
  writeStored(key, value);
}

export function readHistoryHidden(): boolean {
  return readStored(HISTORY_HIDDEN_KEY) === '1';
}

/** The stored width when it is a number from 160 to 480, else 240. */
export function readHistoryWidth(): number {
  const raw = readStored(HISTORY_WIDTH_KEY);
  const width = raw === null ? NaN : Number(raw);
  return Number.isFinite(width) && width >= MIN_WIDTH && width <= MAX_STORED_WIDTH ? width : DEFAULT_WIDTH;
}

/**
 * The width a drag gives: the start width plus the pointer's movement, at
 * least 160 and at most the larger of 200 and the smaller of 480 and the
 * body's width less 320 (420 when there is no body to measure).
 */
export function draggedWidth(startWidth: number, movedBy: number, bodyWidth: number | null): number {
  const upper = bodyWidth === null ? 420 : Math.max(200, Math.min(MAX_STORED_WIDTH, bodyWidth - 320));
  return Math.min(upper, Math.max(MIN_WIDTH, startWidth + movedBy));
}
