// Builds the settings page into one folder: node ui/build.mjs <outdir>
// Writes index.html, assets/index-<hash>.js (a module script), assets/index-<hash>.css and the two
// logos; the desktop shell embeds every file of <outdir>. Nothing is fetched at build or run time.
import { build } from 'esbuild';
import { copyFile, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { basename, dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const source = join(here, 'src');
const STATIC_FILES = ['corvalin-logo.svg', 'corvalin-logo-macos.svg'];

export async function buildPage(outdir) {
  const out = resolve(outdir);
  await rm(join(out, 'assets'), { recursive: true, force: true });
  await mkdir(out, { recursive: true });
  const result = await build({
    entryPoints: { index: join(source, 'main.js') },
    bundle: true,
    format: 'esm',
    target: ['es2022'],
    outdir: join(out, 'assets'),
    entryNames: '[name]-[hash]',
    assetNames: '[name]-[hash]',
    minify: true,
    charset: 'utf8',
    legalComments: 'none',
    metafile: true,
    logLevel: 'warning',
  });
  const outputs = Object.keys(result.metafile.outputs).map((path) => resolve(path));
  const asset = (extension) => {
    const path = outputs.find((file) => file.endsWith(extension));
    return `./${relative(out, path).split('\\').join('/')}`;
  };
  const html = (await readFile(join(source, 'index.html'), 'utf8'))
    .replace('%SCRIPT%', asset('.js'))
    .replace('%STYLE%', asset('.css'));
  await writeFile(join(out, 'index.html'), html);
  for (const file of STATIC_FILES) await copyFile(join(source, file), join(out, basename(file)));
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
