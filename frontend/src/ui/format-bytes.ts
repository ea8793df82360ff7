// Sizes on disk, in the binary steps the file system reports.

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

/** "1023 Б", "1.5 КБ", "12.0 МБ", "5.00 ГБ". */
export function formatBytes(bytes: number): string {
  if (bytes < KIB) return `${bytes} Б`;
  if (bytes < MIB) return `${(bytes / KIB).toFixed(1)} КБ`;
  if (bytes < GIB) return `${(bytes / MIB).toFixed(1)} МБ`;
  return `${(bytes / GIB).toFixed(2)} ГБ`;
}
