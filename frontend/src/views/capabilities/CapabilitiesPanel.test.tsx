import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { CapabilitiesReport, CapabilityReportRow } from '../../core/commands';
import { setLanguage } from '../../core/i18n';
import { deferred, installBridge, type Handler } from '../../testing/fakeBridge';
import CapabilitiesPanel from './CapabilitiesPanel';

const row = (id: string, more: Partial<CapabilityReportRow> = {}): CapabilityReportRow => ({
  id,
  name: `${id} name`,
  what: `${id} what`,
  available: false,
  blocked_by: 'Ещё не сделано',
  refusal: `${id} refusal`,
  evidence: null,
  min_tier: 'T1',
  ...more,
});

const report = (rows: CapabilityReportRow[], more: Partial<CapabilitiesReport> = {}): CapabilitiesReport => ({
  tier: 'T3',
  total: rows.length,
  available: rows.filter((r) => r.available).length,
  blocked: 0,
  verified: 0,
  rows,
  ...more,
});

const figures = () =>
  [...document.querySelectorAll('.capabilities-figure')].map((f) => [
    f.querySelector('strong')!.textContent,
    f.querySelector('dd')!.textContent,
    f.classList.contains('highlighted'),
  ]);
const cards = (kind: 'working' | 'closed') =>
  [...document.querySelectorAll(`.capabilities-card.${kind}`)].map((c) =>
    [...c.querySelectorAll('strong, .capabilities-tag, p')].map((e) => e.textContent),
  );
const badges = () => [...document.querySelectorAll('.capabilities-count')].map((b) => b.textContent);

async function open(handlers: Record<string, Handler>) {
  const bridge = installBridge(handlers);
  const view = render(<CapabilitiesPanel />);
  await act(async () => {});
  return { bridge, view };
}

afterEach(() => {
  cleanup();
  delete window.__KELNO_BRIDGE__;
  setLanguage('ru');
});

describe('CapabilitiesPanel', () => {
  it('counts from the report and splits the rows, keeping their order', async () => {
    const rows = [
      row('fs.read', { available: true, blocked_by: null, refusal: null, evidence: 'тест на T3' }),
      row('web.search'),
      row('shell.run', { available: true, blocked_by: null, refusal: null }),
      row('voice', { blocked_by: 'Не хватает ресурсов', refusal: null }),
    ];
    // "закрыто" is total minus available, whatever "blocked" says.
    await open({ capabilities_report: () => report(rows, { total: 9, available: 2, blocked: 1, verified: 1 }) });

    expect(figures()).toEqual([
      ['2', 'работает', false],
      ['7', 'закрыто', false],
      ['1', 'проверено на железе', false],
      ['T3', 'профиль', true],
    ]);
    expect(badges()).toEqual(['2', '2']);
    expect(cards('working')).toEqual([
      ['fs.read name', 'работает', 'fs.read what', 'Проверено: тест на T3'],
      ['shell.run name', 'работает', 'shell.run what'],
    ]);
    expect(cards('closed')).toEqual([
      ['web.search name', 'Ещё не сделано', 'web.search what', 'web.search refusal'],
      ['voice name', 'Не хватает ресурсов', 'voice what'],
    ]);
    expect(screen.queryByText('Ничего не проверено. Это значит «ещё не сделано», а не «сломалось».')).toBeNull();
  });

  it('with nothing available says so and shows every row as closed', async () => {
    await open({ capabilities_report: () => report([row('a'), row('b')]) });
    expect(screen.getByText('Ничего не проверено. Это значит «ещё не сделано», а не «сломалось».')).toBeTruthy();
    expect(cards('working')).toEqual([]);
    expect(cards('closed').map((c) => c[0])).toEqual(['a name', 'b name']);
  });

  it('asks again in the new language while it is open, and no more once it is gone', async () => {
    const { bridge, view } = await open({
      capabilities_report: ({ lang }) =>
        report([row('x', { name: lang === 'en' ? 'Read files' : 'Чтение файлов' })], { verified: 0 }),
    });
    expect(bridge.callsOf('capabilities_report')).toEqual([{ lang: 'ru' }]);
    expect(cards('closed')[0][0]).toBe('Чтение файлов');

    act(() => setLanguage('en'));
    await waitFor(() => expect(cards('closed')[0][0]).toBe('Read files'));
    expect(bridge.callsOf('capabilities_report')).toEqual([{ lang: 'ru' }, { lang: 'en' }]);
    expect(figures().map((f) => f[1])).toEqual(['working', 'blocked', 'tested on hardware', 'profile']);

    view.unmount();
    setLanguage('ru');
    expect(bridge.callsOf('capabilities_report')).toHaveLength(2);
  });

  it('shows only the answer to the latest request', async () => {
    const slow = deferred<CapabilitiesReport>();
    await open({
      capabilities_report: ({ lang }) => (lang === 'ru' ? slow.promise : report([row('en')])),
    });
    act(() => setLanguage('en'));
    await waitFor(() => expect(cards('closed')[0][0]).toBe('en name'));
    await act(async () => slow.resolve(report([row('ru')])));
    expect(cards('closed')[0][0]).toBe('en name');
  });

  it('reads, then replaces the whole panel with the heading and the error when the report fails', async () => {
    const pending = deferred<CapabilitiesReport>();
    await open({ capabilities_report: () => pending.promise });
    expect(screen.getByText('Читаем реестр…')).toBeTruthy();

    await act(async () => pending.reject('команда capabilities_report пока недоступна'));
    const panel = document.querySelector('.capabilities-panel')!;
    expect([...panel.children].map((e) => e.textContent)).toEqual([
      'Возможности',
      'команда capabilities_report пока недоступна',
    ]);
    expect(screen.getByRole('alert')).toBeTruthy();
  });
});
