// The interface's modules import one another without a loop: the records in model.ts,
// the service client, the store and its parts, the screens, each only "downwards".
// Type imports count too: a loop of types is the same tangle for the next reader. The
// screens act through the store: none reaches the service client or the core itself.
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';

const SRC = path.resolve(__dirname, '../../src');
const EXTENSIONS = ['.ts', '.tsx', '/index.ts', '/index.tsx'];

function sources(dir: string): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return sources(full);
    return /\.tsx?$/.test(entry.name) && !entry.name.endsWith('.d.ts') ? [full] : [];
  });
}

/** The project modules `file` imports or re-exports (relative specifiers only). */
function importsOf(file: string, text: string): string[] {
  const found: string[] = [];
  for (const [, spec] of text.matchAll(/(?:^|\n)\s*(?:import|export)\b[^;]*?\bfrom\s+'(\.[^']+)'/g)) {
    const base = path.resolve(path.dirname(file), spec);
    const target = EXTENSIONS.map((ext) => base + ext).find((candidate) => fs.existsSync(candidate));
    if (target) found.push(target);
  }
  return found;
}

/** Every loop in the graph, each as the path of modules that closes it. */
function loops(graph: Map<string, string[]>): string[][] {
  const found: string[][] = [];
  const done = new Set<string>();
  const onPath: string[] = [];
  const visit = (node: string) => {
    const at = onPath.indexOf(node);
    if (at >= 0) {
      found.push([...onPath.slice(at), node]);
      return;
    }
    if (done.has(node)) return;
    onPath.push(node);
    for (const next of graph.get(node) ?? []) visit(next);
    onPath.pop();
    done.add(node);
  };
  for (const node of graph.keys()) visit(node);
  return found;
}

describe('module imports', () => {
  it('the loop finder sees a loop through a type import and a re-export', () => {
    const graph = new Map([
      ['api', ['model']],
      ['store', ['api', 'state']],
      ['state', ['store']],
      ['model', []],
    ]);
    expect(loops(graph)).toEqual([['store', 'state', 'store']]);
    const text = "import type { A } from './model';\nexport { B } from './store';\nimport x from 'react';";
    expect(importsOf(path.join(SRC, 'api.ts'), text).map((f) => path.relative(SRC, f))).toEqual([
      'model.ts',
      'store/index.ts',
    ]);
  });

  it('have no loop among the interface sources', () => {
    const graph = new Map(sources(SRC).map((file) => [file, importsOf(file, fs.readFileSync(file, 'utf8'))]));
    expect(graph.size).toBeGreaterThan(10);
    const named = loops(graph).map((loop) => loop.map((file) => path.relative(SRC, file)).join(' -> '));
    expect(named).toEqual([]);
  });

  it('leave the service client and the core to the store: no screen imports them', () => {
    const frame = [path.join(SRC, 'App.tsx'), ...sources(path.join(SRC, 'screens'))];
    const reached = frame.flatMap((file) =>
      importsOf(file, fs.readFileSync(file, 'utf8'))
        .map((target) => path.relative(SRC, target))
        .filter((target) => target === 'api.ts' || target.startsWith('bridge/'))
        .map((target) => `${path.relative(SRC, file)} -> ${target}`),
    );
    expect(reached).toEqual([]);
  });
});
