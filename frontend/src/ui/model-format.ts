// Reading model files by name: the quantisation part and the family before it.

const GIB = 1024 * 1024 * 1024;

// Tried in this order at each position; the leftmost match wins.
const QUANT = /IQ\d+_[A-Za-z0-9_]+|Q\d+(?:_[A-Za-z0-9_]+)?|BF16|FP16|FP32|F16|F32/i;

function withoutExtension(fileName: string): string {
  return fileName.replace(/\.gguf$/i, '');
}

/** A size in GiB with two decimals, e.g. "5.00 ГБ". */
export function formatGb(bytes: number): string {
  return `${(bytes / GIB).toFixed(2)} ГБ`;
}

/** The model's name without its quantisation part. */
export function modelFamilyName(fileName: string): string {
  const name = withoutExtension(fileName);
  const match = QUANT.exec(name);
  if (!match || match.index === 0) return name;
  const family = name.slice(0, match.index).replace(/[-_.]+$/, '');
  return family || name;
}

/** The quantisation part as written in the name, or "other". */
export function quantLabel(fileName: string): string {
  return QUANT.exec(withoutExtension(fileName))?.[0] ?? 'other';
}
