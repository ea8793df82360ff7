// Reading a hub repository's file list for the download view.

import type { RepoFile } from '../../core/commands';

// "<base>-00001-of-00003.gguf": one part of a model split into several files.
const SPLIT_PART = /-\d{5}-of-\d{5}\.gguf$/i;

/** The file's name: its path after the last "/". */
export function fileName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

/**
 * The size to estimate for each file, in order: its own, or for a part of a
 * split model the sum of every listed part of that model, since the parts
 * are loaded together.
 */
export function fitSizes(files: readonly RepoFile[]): number[] {
  const baseOf = (path: string) => {
    const match = SPLIT_PART.exec(path);
    return match ? path.slice(0, match.index) : null;
  };
  const totals = new Map<string, number>();
  for (const file of files) {
    const base = baseOf(file.path);
    if (base !== null) totals.set(base, (totals.get(base) ?? 0) + file.size);
  }
  return files.map((file) => {
    const base = baseOf(file.path);
    return base === null ? file.size : (totals.get(base) ?? file.size);
  });
}

/** A download count as a hint shows it: "12k" above 999, else the number. */
export function formatDownloads(count: number): string {
  return count > 999 ? `${(count / 1000).toFixed(0)}k` : String(count);
}
