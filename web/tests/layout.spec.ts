// The shape of web/src, without a browser: its folders depend on each other
// in one direction only, so a page can be read (and moved) without the rest.
import { expect, test } from '@playwright/test';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, normalize, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const SRC = join(dirname(fileURLToPath(import.meta.url)), '..', 'src');
// The entry files compose every page; the other files at the top are shared
// by all and import no folder.
const ENTRIES = new Set(['app.tsx', 'main.tsx']);

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    return /\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

function folderOf(path: string): string {
  return relative(SRC, dirname(path)) || '.';
}

// Folder -> the folders its files import from.
function folderImports(): Map<string, Set<string>> {
  const graph = new Map<string, Set<string>>();
  for (const file of sources(SRC)) {
    if (folderOf(file) === '.' && ENTRIES.has(relative(SRC, file))) continue;
    const from = folderOf(file);
    for (const [, spec] of readFileSync(file, 'utf8').matchAll(/from '(\.{1,2}\/[^']*)'/g)) {
      const to = folderOf(normalize(join(dirname(file), spec)));
      if (to === from) continue;
      if (!graph.has(from)) graph.set(from, new Set());
      graph.get(from)!.add(to);
    }
  }
  return graph;
}

// A chain of folders that leads back to its first, or null.
function findCycle(graph: Map<string, Set<string>>): string[] | null {
  const done = new Set<string>();
  const path: string[] = [];
  const visit = (folder: string): string[] | null => {
    const at = path.indexOf(folder);
    if (at >= 0) return [...path.slice(at), folder];
    if (done.has(folder)) return null;
    path.push(folder);
    for (const next of graph.get(folder) ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    path.pop();
    done.add(folder);
    return null;
  };
  for (const folder of graph.keys()) {
    const cycle = visit(folder);
    if (cycle) return cycle;
  }
  return null;
}

test('the cycle finder sees a loop through any number of folders and none in a chain', () => {
  const cases: [string, Record<string, string[]>, string[] | null][] = [
    ['a chain', { shell: ['.'], settings: ['shell', 'store'], store: ['.'] }, null],
    ['two folders', { shell: ['settings'], settings: ['shell'] }, ['shell', 'settings', 'shell']],
    ['three folders', { controls: ['store'], store: ['settings'], settings: ['controls'] }, ['controls', 'store', 'settings', 'controls']],
    ['a diamond', { a: ['b', 'c'], b: ['d'], c: ['d'] }, null],
  ];
  for (const [name, edges, expected] of cases) {
    const graph = new Map(Object.entries(edges).map(([from, to]) => [from, new Set(to)]));
    expect(findCycle(graph), name).toEqual(expected);
  }
});

test('no folder of the interface imports, through others, a folder that imports it', () => {
  const graph = folderImports();
  expect(graph.get('settings'), 'the settings page is found').toBeDefined();
  expect(findCycle(graph)).toBeNull();
});

test('the app-wide stores depend on no page and not on the shell', () => {
  expect([...(folderImports().get('store') ?? [])]).toEqual(['.']);
});
