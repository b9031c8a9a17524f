// The page's modules depend on one another in one direction: no module reaches, through its imports,
// back to itself.
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import { test } from 'node:test';

const source = new URL('../src/', import.meta.url);

async function importGraph() {
  const graph = new Map();
  for (const file of (await readdir(source)).filter((name) => name.endsWith('.js'))) {
    const text = await readFile(new URL(file, source), 'utf8');
    const local = [...text.matchAll(/^import\s[^;]*?from\s+'\.\/([^']+\.js)';/gms)].map((match) => match[1]);
    graph.set(file, local.filter((name) => !name.includes('/')));
  }
  return graph;
}

// Every circle of imports, each as the path from a module back to itself.
function circles(graph) {
  const found = [];
  const visit = (file, path) => {
    for (const next of graph.get(file) ?? []) {
      if (next === path[0]) found.push([...path, next].join(' → '));
      else if (!path.includes(next)) visit(next, [...path, next]);
    }
  };
  for (const file of graph.keys()) visit(file, [file]);
  return found;
}

test('no page module imports, directly or through others, a module that imports it', async () => {
  const graph = await importGraph();
  assert.ok(graph.get('main.js').length > 5, 'imports read');
  assert.deepEqual(circles(graph), []);
});
