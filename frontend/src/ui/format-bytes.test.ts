import { describe, expect, it } from 'vitest';
import { formatBytes } from './format-bytes';

describe('formatBytes', () => {
  it.each([
    [0, '0 Б'],
    [1023, '1023 Б'],
    [1024, '1.0 КБ'],
    [1536, '1.5 КБ'],
    [1024 ** 2 - 1, '1024.0 КБ'],
    [1024 ** 2, '1.0 МБ'],
    [12.25 * 1024 ** 2, '12.3 МБ'],
    [1024 ** 3 - 1, '1024.0 МБ'],
    [1024 ** 3, '1.00 ГБ'],
    [5 * 1024 ** 3, '5.00 ГБ'],
  ])('%i bytes read "%s"', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});
