// The built page loads nothing from the network: its files name only each other, the only addresses
// of another host it holds are the two store pages it offers, and a browser showing it asks for
// nothing but its own files.
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import { join, relative } from 'node:path';
import { after, before, test } from 'node:test';
import { STORE_PAGES } from '../src/stores.js';
import { startSuite, until } from './harness.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite?.stop());

const SVG_NAMESPACE = 'http://www.w3.org/2000/svg';

async function builtFiles(root) {
  const found = [];
  for (const entry of await readdir(root, { withFileTypes: true, recursive: true })) {
    if (entry.isFile()) found.push(relative(root, join(entry.parentPath ?? entry.path, entry.name)).split('\\').join('/'));
  }
  // The probe page and its bundle belong to the tests, not to the build.
  return found.filter((file) => !file.startsWith('probe')).sort();
}

// The licence texts of the packages inside the script go with it; nothing loads or shows them.
const isLicence = (file) => file.startsWith('licenses/');

test('the build holds the page, one script, one style sheet, the two logos and the bundled licences', async () => {
  const files = await builtFiles(suite.outdir);
  assert.deepEqual(
    // Sorted once the content hashes are out of the names: the hashes alone must not decide the order.
    files.map((file) => file.replace(/-[A-Z0-9]{8}\./, '-#.')).sort(),
    [
      'assets/index-#.css',
      'assets/index-#.js',
      'corvalin-logo-macos.svg',
      'corvalin-logo.svg',
      'index.html',
      'licenses/dijkstrajs.txt',
      'licenses/jsqr.txt',
      'licenses/qrcode.txt',
    ],
  );
});

test('the built files reference only each other', async () => {
  const files = await builtFiles(suite.outdir);
  const html = await readFile(join(suite.outdir, 'index.html'), 'utf8');
  const references = [...html.matchAll(/\s(?:src|href)="([^"#][^"]*)"/g)].map((match) => match[1]);
  assert.ok(references.length >= 4, 'script, style sheet and logos');
  for (const reference of references) {
    assert.ok(files.includes(reference.replace(/^\.\//, '')), `${reference} is a built file`);
  }
  for (const file of files.filter((file) => !isLicence(file))) {
    const text = (await readFile(join(suite.outdir, file), 'utf8')).replaceAll(SVG_NAMESPACE, '');
    const addresses = text.match(/(?:https?|wss?|ftp):\/\/[^\s"'`)]*/gi) ?? [];
    const allowed = file.endsWith('.js') ? Object.values(STORE_PAGES) : [];
    assert.deepEqual([...new Set(addresses)].sort(), allowed.sort(), `${file}: no address of another host but the store pages`);
    assert.doesNotMatch(text, /(?:src|href)="\/\//i, `${file}: no address of another host`);
    if (file.endsWith('.css')) assert.doesNotMatch(text, /url\(|@import/i, `${file}: loads nothing`);
    if (file.endsWith('.js')) {
      assert.doesNotMatch(text, /\bfetch\(|XMLHttpRequest|WebSocket|EventSource|sendBeacon|\bimport\(|importScripts/, `${file}: no request API`);
    }
  }
});

test('a page that refreshes, navigates and changes language asks only for its own files', async () => {
  const { page, requests } = await suite.open();
  await page.click('.nav-link[href="#about"]');
  await page.evaluate(() => {
    window.__bridge.replies.get_status.ok.ui_language = 'ar';
    window.__bridge.emit('agent://event', {});
  });
  await until(page, () => document.documentElement.dir === 'rtl');
  await page.clock.runFor(10000);
  const files = await builtFiles(suite.outdir);
  const paths = [...new Set(requests.map((url) => new URL(url)))].map((url) => {
    assert.equal(url.origin, suite.origin, `${url} is on the page's own origin`);
    return url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
  });
  const unused = (file) => file === 'corvalin-logo-macos.svg' || isLicence(file);
  assert.deepEqual([...new Set(paths)].sort(), files.filter((file) => !unused(file)));
});
