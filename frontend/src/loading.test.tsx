import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import App from './App';
import { deferred, installBridge } from './testing/fakeBridge';
import { stoppedModel } from './testing/modelStatus';
import { windowView } from './views/workspace/windowViews';

// These modules arrive only when the test lets them.
const arrival = { Workspace: deferred(), ModelLibrary: deferred() };
const requested = { Workspace: false };
vi.mock('./views/workspace/Workspace', async (importOriginal) => {
  requested.Workspace = true;
  await arrival.Workspace.promise;
  return importOriginal();
});
vi.mock('./views/models/ModelLibrary', async (importOriginal) => {
  await arrival.ModelLibrary.promise;
  return importOriginal();
});

afterEach(() => {
  cleanup();
  delete window.__KELNO_BRIDGE__;
});

describe('modules loaded on demand', () => {
  it('fetches the workspace beside the migration check and says it is opening until the module arrives', async () => {
    const session = { user: { id: '1', login: 'anna', displayName: 'Анна' }, token: 't', rememberMe: false };
    const migration = deferred();
    installBridge({
      auth_session: () => session,
      settings_get: () => ({}),
      model_status: () => stoppedModel,
      legacy_migration_preview: () => migration.promise,
    });
    render(<App />);
    // While the migration check is still out, the module is on its way already.
    expect(await screen.findByText('Проверяем старые данные…')).toBeTruthy();
    await waitFor(() => expect(requested.Workspace).toBe(true));

    await act(async () =>
      migration.resolve({ pending: false, alreadyDecided: false, guest: false, categories: [] }),
    );
    expect(await screen.findByText('Открываем рабочее пространство…')).toBeTruthy();
    expect(screen.getByRole('main').className).toBe('auth-screen');

    await act(async () => arrival.Workspace.resolve(undefined));
    expect(await screen.findByText('Анна')).toBeTruthy();
  });

  it('stands an empty panel inside the frame until a view arrives, then keeps the view', async () => {
    render(<>{windowView('models')}</>);
    const frame = screen.getByRole('main');
    expect(frame.className).toBe('app-shell models-window');
    expect(frame.innerHTML).toBe('<div class="panel"></div>');

    await act(async () => arrival.ModelLibrary.resolve(undefined));
    expect(await screen.findByText('Локальная библиотека GGUF')).toBeTruthy();

    // Shown again, the view needs no second fetch.
    cleanup();
    render(<>{windowView('models')}</>);
    expect(screen.getByRole('main').textContent).toContain('Локальная библиотека GGUF');
  });

  it.each(['main', 'settings', '', 'constructor', '__proto__'])('has no window view for %j', (label) => {
    expect(windowView(label)).toBeNull();
  });
});
