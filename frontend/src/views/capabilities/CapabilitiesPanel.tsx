import { useEffect, useState } from 'react';
import { invoke } from '../../core/bridge';
import type { CapabilitiesReport, CapabilityReportRow } from '../../core/commands';
import { getLanguage, onLanguageChange, translate } from '../../core/i18n';
import { errorText } from '../../ui/useAction';
import './CapabilitiesPanel.css';

/**
 * What the assistant can do on this machine and what it cannot yet: the
 * capability report as counters and two groups of cards. The report comes in
 * the interface language and is asked again when the language changes.
 */
export default function CapabilitiesPanel() {
  const [report, setReport] = useState<CapabilitiesReport | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    // Only the answer to the latest request is shown.
    let latest = 0;
    const ask = () => {
      const request = ++latest;
      invoke('capabilities_report', { lang: getLanguage() })
        .then((answer) => {
          if (!alive || request !== latest) return;
          setReport(answer);
          setError(null);
        })
        .catch((e: unknown) => {
          if (alive && request === latest) setError(errorText(e));
        });
    };
    ask();
    const stop = onLanguageChange(ask);
    return () => {
      alive = false;
      stop();
    };
  }, []);

  const heading = <h2>{translate('Возможности')}</h2>;
  if (error !== null) {
    return (
      <section className="panel capabilities-panel">
        {heading}
        <p className="error" role="alert">
          {error}
        </p>
      </section>
    );
  }
  if (report === null) {
    return (
      <section className="panel capabilities-panel">
        {heading}
        <p className="muted">{translate('Читаем реестр…')}</p>
      </section>
    );
  }

  const working = report.rows.filter((row) => row.available);
  const closed = report.rows.filter((row) => !row.available);
  return (
    <section className="panel capabilities-panel">
      {heading}
      <dl className="capabilities-counters">
        <Figure value={report.available} word={translate('работает')} />
        <Figure value={report.total - report.available} word={translate('закрыто')} />
        <Figure value={report.verified} word={translate('проверено на железе')} />
        <Figure value={report.tier} word={translate('профиль')} highlighted />
      </dl>

      <section className="capabilities-group">
        <h3>
          {translate('работает')} <span className="capabilities-count">{working.length}</span>
        </h3>
        {working.length === 0 ? (
          <p className="muted">{translate('Ничего не проверено. Это значит «ещё не сделано», а не «сломалось».')}</p>
        ) : (
          <ul className="capabilities-grid">
            {working.map((row) => (
              <WorkingCard key={row.id} row={row} />
            ))}
          </ul>
        )}
      </section>

      <section className="capabilities-group">
        <h3>
          {translate('пока недоступно')} <span className="capabilities-count dim">{closed.length}</span>
        </h3>
        <p className="muted">
          {translate('ИИ хелпер знает про эти возможности и честно скажет, что не может. Не молчит и не обещает.')}
        </p>
        <ul className="capabilities-grid">
          {closed.map((row) => (
            <ClosedCard key={row.id} row={row} />
          ))}
        </ul>
      </section>
    </section>
  );
}

function Figure({ value, word, highlighted }: { value: number | string; word: string; highlighted?: boolean }) {
  return (
    <div className={highlighted ? 'capabilities-figure highlighted' : 'capabilities-figure'}>
      <dt>
        <strong>{value}</strong>
      </dt>
      <dd>{word}</dd>
    </div>
  );
}

function WorkingCard({ row }: { row: CapabilityReportRow }) {
  return (
    <li className="capabilities-card working">
      <div className="capabilities-card-head">
        <strong>{row.name}</strong>
        <span className="capabilities-tag">{translate('работает')}</span>
      </div>
      <p>{row.what}</p>
      {row.evidence != null && (
        <p className="small muted capabilities-evidence">{`${translate('Проверено')}: ${row.evidence}`}</p>
      )}
    </li>
  );
}

function ClosedCard({ row }: { row: CapabilityReportRow }) {
  return (
    <li className="capabilities-card closed">
      <div className="capabilities-card-head">
        <strong>{row.name}</strong>
        <span className="capabilities-tag">{row.blocked_by}</span>
      </div>
      <p>{row.what}</p>
      {row.refusal != null && <p className="small capabilities-refusal">{row.refusal}</p>}
    </li>
  );
}
