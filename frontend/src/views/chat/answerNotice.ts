import type { ChatDone } from '../../core/commands';
import { translate } from '../../core/i18n';

/**
 * The line under the messages once an answer has ended: the error it reports,
 * else its figures joined with " · "; null when there is nothing to say.
 * "в промпте", "tok/s" and "остановлено" read the same in both languages.
 */
export function answerNotice(done: ChatDone): string | null {
  if (done.error) return done.error;
  const parts: string[] = [];
  if (done.prompt_tokens) parts.push(`${done.prompt_tokens} в промпте`);
  if (done.tok_s) parts.push(`${done.tok_s.toFixed(1)} tok/s`);
  if (done.outcome === 'stop') parts.push('остановлено');
  if (done.truncated) parts.push(translate('ответ обрезан лимитом ответа'));
  return parts.length > 0 ? parts.join(' · ') : null;
}
