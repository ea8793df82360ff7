import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred, installBridge } from '../testing/fakeBridge';
import { currentDownload, downloadSettled, followDownloads } from './downloadProgress';

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const downloading = { state: 'downloading', downloaded: 1, total: 4, mib_per_s: 2 };

afterEach(() => {
  delete window.__KELNO_BRIDGE__;
});

describe('followDownloads', () => {
  it('registers once for every follower and undoes it when the last one stops', async () => {
    const bridge = installBridge();
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = followDownloads(first);
    const stopSecond = followDownloads(second);
    await flush();
    expect(bridge.listening()).toEqual(['download:progress']);

    bridge.fire('download:progress', downloading);
    expect(first.mock.calls).toEqual([[downloading]]);
    expect(second.mock.calls).toEqual([[downloading]]);

    stopFirst();
    bridge.fire('download:progress', { ...downloading, downloaded: 2 });
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).toHaveBeenCalledTimes(2);
    expect(bridge.listening()).toEqual(['download:progress']);

    stopSecond();
    await flush();
    expect(bridge.listening()).toEqual([]);
    expect(currentDownload()).toBeNull();
  });

  it('gives a late follower the download under way, and nothing once it is over', async () => {
    const bridge = installBridge();
    const stop = followDownloads(() => {});
    await flush();
    bridge.fire('download:progress', downloading);
    const late = vi.fn();
    followDownloads(late)();
    expect(late.mock.calls).toEqual([[downloading]]);

    bridge.fire('download:progress', { state: 'done', path: '/m/a.gguf', size: 4 });
    expect(currentDownload()).toBeNull();

    // A failed or cancelled download sends no report; its caller says it is over.
    bridge.fire('download:progress', downloading);
    downloadSettled();
    const after = vi.fn();
    followDownloads(after)();
    expect(after).not.toHaveBeenCalled();
    stop();
    await flush();
  });

  it('a follower that stops before the registration arrives leaves nothing registered', async () => {
    const held = deferred();
    const bridge = installBridge({ 'plugin:event|listen': () => held.promise });
    followDownloads(() => {})();
    held.resolve(undefined);
    await flush();
    expect(bridge.listening()).toEqual([]);
  });
});
