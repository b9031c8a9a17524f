// The page's modules depend on one another in one direction: no module reaches, through its imports,
// back to itself.
import assert from 'node:assert/strict';
import { mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const source = fileURLToPath(new URL('../src/', import.meta.url));

// Every way one module names another beside it: `import … from`, a bare `import`, `export … from`
// and a dynamic `import()`.
const STATIC_IMPORT =
  /^[ \t]*(?:import\s+(?:[\w$*{},\s]+?\s+from\s+)?|export\s+(?:\*(?:\s+as\s+[\w$]+)?|\{[^}]*\})\s+from\s+)['"]\.\/([^'"/]+\.js)['"]/gm;
const DYNAMIC_IMPORT = /\bimport\s*\(\s*['"]\.\/([^'"/]+\.js)['"]\s*\)/g;

async function importGraph(folder) {
  const graph = new Map();
  for (const file of (await readdir(folder)).filter((name) => name.endsWith('.js'))) {
    const text = await readFile(join(folder, file), 'utf8');
    const named = [...text.matchAll(STATIC_IMPORT), ...text.matchAll(DYNAMIC_IMPORT)].map((match) => match[1]);
    graph.set(file, [...new Set(named)]);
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
  const graph = await importGraph(source);
  assert.ok(graph.get('main.js').length > 5, 'imports read');
  assert.deepEqual(circles(graph), []);
});

// The reading above, tried on small folders: each closes a circle a.js → b.js → a.js in one way of
// naming a module, beside the plain import that starts it.
test('a circle through each way of naming a module is found', async () => {
  const closings = [
    { name: 'import … from', text: "import { a } from './a.js';\n" },
    { name: 'import … from over lines', text: "import {\n  a,\n  b as c,\n} from './a.js';\n" },
    { name: 'a default and a namespace import', text: "import x, * as all from \"./a.js\";\n" },
    { name: 'a bare import', text: "import './a.js';\n" },
    { name: 'export … from', text: "export { a } from './a.js';\n" },
    { name: 'export * from', text: "export * as all from './a.js';\n" },
    { name: 'a dynamic import', text: "export async function later() {\n  return (await import('./a.js')).a;\n}\n" },
  ];
  const folder = await mkdtemp(join(tmpdir(), 'corvalin-modules-'));
  try {
    for (const closing of closings) {
      await writeFile(join(folder, 'a.js'), "import { b } from './b.js';\nexport const a = b;\n");
      await writeFile(join(folder, 'b.js'), `${closing.text}export const b = 1;\n`);
      assert.deepEqual(circles(await importGraph(folder)), ['a.js → b.js → a.js', 'b.js → a.js → b.js'], closing.name);
    }
    // A module that only mentions another's path closes no circle.
    await writeFile(join(folder, 'b.js'), "export const b = './a.js';\n// see import in './a.js'\n");
    assert.deepEqual(circles(await importGraph(folder)), []);
  } finally {
    await rm(folder, { recursive: true, force: true });
  }
});
