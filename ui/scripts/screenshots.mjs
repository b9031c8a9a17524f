// Writes screenshots of the settings page for a person to look at: each section scrolled into view,
// the app download dialog and the pairing dialog, at the window's default size (920×740) and its
// minimum (680×540), in every page language or in the languages named. For each language and size
// it also prints what the layout test measures: the narrowest setting row's text column, navigation
// labels that wrap or stick out, and how far the sidebar overflows.
// Usage: node scripts/screenshots.mjs [--out DIR] [code …]   (default: ui/screenshots, all 18)
import { mkdir } from 'node:fs/promises';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { LANGUAGES } from '../src/texts/index.js';
import { measureRows, measureSidebar, READABLE_TEXT_PX } from '../tests/fit.mjs';
import { healthyReplies, START_TIME, startSuite } from '../tests/harness.mjs';

const { values: options, positionals: named } = parseArgs({ options: { out: { type: 'string' } }, allowPositionals: true });
const outdir = resolve(options.out ?? fileURLToPath(new URL('../screenshots/', import.meta.url)));
const known = LANGUAGES.map(({ code }) => code);
const unknown = named.filter((code) => !known.includes(code));
if (unknown.length > 0) throw new Error(`unknown language ${unknown.join(', ')}; one of ${known.join(' ')}`);
const languages = named.length > 0 ? named : known;
const SIZES = [
  { width: 920, height: 740 },
  { width: 680, height: 540 },
];
const SECTIONS = ['general', 'account', 'connection', 'devices', 'about'];

const PHONE = {
  device_id: '5f1d2c3b-8a9e-4b7c-a6d5-e4f3a2b100be',
  name: 'Pixel 8 Pro',
  token_hash: '0'.repeat(64),
  paired_at: START_TIME - 86400000 * 3,
  last_seen: START_TIME - 3600000 * 2,
  platform: 'android',
};
const REQUEST = {
  request_id: 'screenshot',
  device_name: 'iPhone 15',
  peer_ip: '192.168.1.41',
  expires_at: START_TIME + 118000,
  waiting_count: 1,
};

function replies(language, pending) {
  return {
    ...healthyReplies({ ui_language: language, connection_addresses: ['192.168.1.20', '10.0.0.5'], bluetooth_enabled: true }),
    list_paired: { ok: [PHONE] },
    get_pending_pairing: { ok: pending },
  };
}

async function shoot(page, name) {
  await page.screenshot({ path: join(outdir, name) });
}

function report(language, size, rows, sidebar) {
  const narrowest = rows.narrowest ? `${rows.narrowest.width} px (${rows.narrowest.name})` : 'none';
  const lines = [`${language} ${size}: narrowest row text ${narrowest}`];
  if (sidebar.wrapped.length > 0) lines.push(`  two-line labels: ${sidebar.wrapped.join(', ')}`);
  if (sidebar.clipped.length > 0) lines.push(`  labels out of their link: ${sidebar.clipped.join(', ')}`);
  if (sidebar.sidebarOverflow > 0) lines.push(`  sidebar overflows by ${sidebar.sidebarOverflow} px`);
  for (const problem of rows.problems) lines.push(`  ${problem}`);
  return lines.join('\n');
}

await mkdir(outdir, { recursive: true });
console.log(`screenshots in ${outdir}`);
const suite = await startSuite();
try {
  for (const language of languages) {
    for (const viewport of SIZES) {
      const size = `${viewport.width}x${viewport.height}`;
      const sections = await suite.open({ replies: replies(language, null), viewport });
      await sections.page.clock.runFor(200); // the overlay's fade
      console.log(report(language, size, await sections.page.evaluate(measureRows, READABLE_TEXT_PX), await sections.page.evaluate(measureSidebar)));
      for (const section of SECTIONS) {
        await sections.page.click(`.nav-link[href="#${section}"]`);
        await shoot(sections.page, `settings-${language}-${size}-${section}.png`);
      }
      await sections.page.click('#download-android');
      await shoot(sections.page, `settings-${language}-${size}-download.png`);
      await sections.context.close();

      const dialog = await suite.open({ replies: replies(language, REQUEST), viewport });
      await dialog.page.clock.runFor(800); // the overlay's fade and the buttons' guard
      await shoot(dialog.page, `settings-${language}-${size}-pairing.png`);
      await dialog.context.close();
    }
  }
} finally {
  await suite.stop();
}
