// One source of the core's "download:progress" events for every view. The
// bridge registration is made once, while anybody listens; the last payload
// is kept so that a view created in the middle of a download shows it at
// once instead of waiting for the next report.

import { listen, type UnlistenFn } from './bridge';
import type { DownloadProgress } from './commands';

export type DownloadListener = (progress: DownloadProgress) => void;

const listeners = new Set<DownloadListener>();
let latest: DownloadProgress | null = null;
let registration: Promise<UnlistenFn | null> | null = null;

function deliver(payload: unknown) {
  if (typeof payload !== 'object' || payload === null) return;
  const progress = payload as DownloadProgress;
  latest = progress.state === 'done' ? null : progress;
  for (const listener of [...listeners]) listener(progress);
}

function register() {
  registration ??= listen<unknown>('download:progress', (event) => deliver(event.payload)).catch(() => null);
}

function unregisterIfIdle() {
  if (listeners.size > 0 || !registration) return;
  const pending = registration;
  registration = null;
  latest = null;
  void pending.then((undo) => undo?.());
}

/**
 * Calls `listener` with every report from now on; when a download is under
 * way its last report is given at once. Answers the function that stops.
 */
export function followDownloads(listener: DownloadListener): () => void {
  listeners.add(listener);
  register();
  if (latest) listener(latest);
  return () => {
    listeners.delete(listener);
    unregisterIfIdle();
  };
}

/**
 * Tells the source that the download_model call its caller made has ended.
 * The core reports a finished download, but not one that failed or was
 * cancelled: without this its last report would stay "under way" and be
 * given to every view that starts following afterwards.
 */
export function downloadSettled(): void {
  latest = null;
}

/** The last report of the download under way, or null. */
export function currentDownload(): DownloadProgress | null {
  return latest;
}
