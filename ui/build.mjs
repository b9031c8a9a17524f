// Builds the settings page into one folder: node ui/build.mjs <outdir>
// Writes index.html, app.js and app.css; the desktop shell embeds every file of <outdir>.
import { build } from 'esbuild';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export async function buildPage(outdir) {
  const out = resolve(outdir);
  await mkdir(out, { recursive: true });
  await build({
    entryPoints: { app: join(here, 'src/main.js') },
    bundle: true,
    format: 'iife',
    target: ['es2020'],
    outdir: out,
    minify: true,
    legalComments: 'none',
    logLevel: 'warning',
  });
  const html = await readFile(join(here, 'src/index.html'), 'utf8');
  await writeFile(join(out, 'index.html'), html);
  return out;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const outdir = process.argv[2];
  if (!outdir) {
    console.error('usage: node build.mjs <outdir>');
    process.exit(2);
  }
  await buildPage(outdir);
}
