// The page's local storage, for settings of this machine that may be lost:
// a storage that is missing, full or refused reads as empty and takes no
// writes, and never throws.

function storage(): Storage | null {
  try {
    return window.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The stored text, or null when there is none or the storage cannot be read. */
export function readStored(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Stores `value` under `key` when the storage takes it. */
export function writeStored(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // The value in memory stays in force; it is simply not kept.
  }
}
