// The library's files grouped into model families, one card per family.

import type { ModelEntry } from '../../core/commands';
import { modelFamilyName } from '../../ui/model-format';

export interface ModelFamily {
  family: string;
  /** In the order of the list the core answered. */
  entries: ModelEntry[];
  /** The entry the card shows and acts on: the active one, else the first. */
  shown: ModelEntry;
}

const collator = new Intl.Collator();

/** The entries grouped by family name, the families in collation order. */
export function groupFamilies(entries: readonly ModelEntry[]): ModelFamily[] {
  const byFamily = new Map<string, ModelEntry[]>();
  for (const entry of entries) {
    const family = modelFamilyName(entry.name);
    const group = byFamily.get(family);
    if (group) group.push(entry);
    else byFamily.set(family, [entry]);
  }
  return [...byFamily]
    .map(([family, group]) => ({ family, entries: group, shown: group.find((e) => e.active) ?? group[0] }))
    .sort((a, b) => collator.compare(a.family, b.family));
}
