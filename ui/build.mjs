// Builds the settings page into one folder: node ui/build.mjs <outdir>
// Writes index.html, assets/index-<hash>.js (a module script), assets/index-<hash>.css, the two
// logos and licenses/<package>.txt for each package bundled into the script; the desktop shell
// embeds every file of <outdir>. Nothing is fetched at build or run time.
import { build } from 'esbuild';
import { copyFile, mkdir, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { basename, dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const source = join(here, 'src');
const STATIC_FILES = ['corvalin-logo.svg', 'corvalin-logo-macos.svg'];

export async function buildPage(outdir) {
  const out = resolve(outdir);
  await rm(join(out, 'assets'), { recursive: true, force: true });
  await rm(join(out, 'licenses'), { recursive: true, force: true });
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
  await copyLicences(Object.keys(result.metafile.inputs), join(out, 'licenses'));
  return out;
}

// The licence texts of the packages whose code the script carries; the page itself shows none.
async function copyLicences(inputs, folder) {
  const packages = new Set();
  for (const input of inputs) {
    const match = /(?:^|\/)node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(input.split('\\').join('/'));
    if (match) packages.add(match[1]);
  }
  await mkdir(folder, { recursive: true });
  for (const name of packages) {
    const root = join(here, 'node_modules', name);
    const licence = (await readdir(root)).find((file) => /^licen[cs]e(?:\.(?:md|txt))?$/i.test(file));
    if (!licence) throw new Error(`${name}: no licence file to ship with the page`);
    await copyFile(join(root, licence), join(folder, `${name.replace('/', '-')}.txt`));
  }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const outdir = process.argv[2];
  if (!outdir) {
    console.error('usage: node build.mjs <outdir>');
    process.exit(2);
  }
  await buildPage(outdir);
}
