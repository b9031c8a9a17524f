// Writes screenshots of the settings page for a person to look at: each section scrolled into view,
// the app download dialog and the pairing dialog, at the window's default size (920×740) and its
// minimum (680×540), in English, in the languages with the longest texts (es, pl, de, vi) and in
// Arabic (right to left).
// Usage: node scripts/screenshots.mjs [outdir]   (default: ui/screenshots)
import { mkdir } from 'node:fs/promises';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { healthyReplies, START_TIME, startSuite } from '../tests/harness.mjs';

const outdir = resolve(process.argv[2] ?? fileURLToPath(new URL('../screenshots/', import.meta.url)));
const DEFAULT_SIZE = { width: 920, height: 740 };
const MINIMUM_SIZE = { width: 680, height: 540 };
const SHOTS = [
  { language: 'en', sizes: [DEFAULT_SIZE, MINIMUM_SIZE] },
  { language: 'es', sizes: [DEFAULT_SIZE, MINIMUM_SIZE] },
  { language: 'pl', sizes: [DEFAULT_SIZE, MINIMUM_SIZE] },
  { language: 'ar', sizes: [DEFAULT_SIZE, MINIMUM_SIZE] },
  { language: 'de', sizes: [MINIMUM_SIZE] },
  { language: 'vi', sizes: [MINIMUM_SIZE] },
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
  const file = join(outdir, name);
  await page.screenshot({ path: file });
  console.log(file);
}

await mkdir(outdir, { recursive: true });
const suite = await startSuite();
try {
  for (const { language, sizes } of SHOTS) {
    for (const viewport of sizes) {
      const size = `${viewport.width}x${viewport.height}`;
      const sections = await suite.open({ replies: replies(language, null), viewport });
      await sections.page.clock.runFor(200); // the overlay's fade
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
