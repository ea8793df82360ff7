import { act, cleanup, render, screen } from '@testing-library/react';
import type { ComponentType } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '../testing/fakeBridge';
import { onDemand } from './onDemand';

type Module = { default: ComponentType<{ name: string }> };
const arrived: Module = { default: ({ name }) => <p>вид {name}</p> };
const standIn = ({ name }: { name: string }) => <p>ждём {name}</p>;

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('a view fetched on demand', () => {
  it('stands in until its module arrives, then draws the view at once and keeps it', async () => {
    const module = deferred<Module>();
    const View = onDemand(() => module.promise, standIn);
    render(<View name="чат" />);
    expect(screen.getByText('ждём чат')).toBeTruthy();

    await act(async () => module.resolve(arrived));
    expect(screen.getByText('вид чат')).toBeTruthy();

    // Drawn again, it needs no second fetch and shows no stand-in.
    cleanup();
    render(<View name="док" />);
    expect(screen.getByText('вид док')).toBeTruthy();
  });

  it('starts the fetch when preloaded, so that the first drawing shows the view', async () => {
    const load = vi.fn(() => Promise.resolve(arrived));
    const View = onDemand(load, standIn);
    View.preload();
    expect(load).toHaveBeenCalled();
    await act(async () => {});
    render(<View name="чат" />);
    expect(screen.getByText('вид чат')).toBeTruthy();
  });

  it('keeps the stand-in when the fetch fails and tries again at the next drawing', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const load = vi.fn<() => Promise<Module>>().mockRejectedValueOnce(new Error('нет модуля'));
    load.mockResolvedValue(arrived);
    const View = onDemand(load, standIn);
    render(<View name="чат" />);
    await act(async () => {});
    expect(screen.getByText('ждём чат')).toBeTruthy();
    expect(error).toHaveBeenCalledWith('a view did not load', new Error('нет модуля'));

    cleanup();
    render(<View name="чат" />);
    expect(await screen.findByText('вид чат')).toBeTruthy();
  });
});
