/// <reference types="node" />
import { readdirSync, readFileSync } from 'node:fs';
import { basename, join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';
import { commandKinds, type CommandKind } from './commands';

// The core's command table is the authority on which commands exist and how
// each runs. It is found by name anywhere under the C++ sources, so that it
// may move between folders there.
const FRONTEND = join(import.meta.dirname, '../..');
const CORE_SOURCES = join(FRONTEND, '../src');

function commandTableSource(): { file: string; text: string } {
  const found = readdirSync(CORE_SOURCES, { recursive: true, encoding: 'utf8' }).filter(
    (file) => basename(file) === 'command_table.cpp',
  );
  if (found.length !== 1) {
    throw new Error(`expected one src/**/command_table.cpp, found: ${found.join(', ') || 'none'}`);
  }
  const file = join(CORE_SOURCES, found[0]);
  return { file: relative(FRONTEND, file), text: readFileSync(file, 'utf8') };
}

const KINDS: Record<string, CommandKind> = { Sync: 'sync', Async: 'async', Blocking: 'blocking' };

/** The table's rows: `{"name", owner, Kind::X}`, name to kind (or the unknown kind word as is). */
function tableRows(text: string): Map<string, string> {
  const rows = new Map<string, string>();
  for (const [, name, kind] of text.matchAll(/\{\s*"([^"]+)"\s*,\s*\d+\s*,\s*Kind::(\w+)\s*\}/g)) {
    rows.set(name, KINDS[kind] ?? `Kind::${kind}`);
  }
  return rows;
}

describe('the command contract against the core command table', () => {
  const { file, text } = commandTableSource();
  const table = tableRows(text);
  const contract = new Map<string, string>(Object.entries(commandKinds));

  it(`names exactly the commands of ${file}`, () => {
    const missingFromContract = [...table.keys()].filter((name) => !contract.has(name)).sort();
    const unknownToCore = [...contract.keys()].filter((name) => !table.has(name)).sort();
    expect({ missingFromContract, unknownToCore }).toEqual({ missingFromContract: [], unknownToCore: [] });
  });

  it('gives every command the kind the table gives it', () => {
    const differing = [...table]
      .filter(([name, kind]) => contract.has(name) && contract.get(name) !== kind)
      .map(([name, kind]) => `${name}: table ${kind}, contract ${contract.get(name)}`);
    expect(differing).toEqual([]);
  });
});
