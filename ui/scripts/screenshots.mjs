// Writes screenshots of the settings page for a person to look at: English and Arabic, at the
// window's default size (920×740) and its minimum (680×540).
// Usage: node scripts/screenshots.mjs [outdir]   (default: ui/screenshots)
import { mkdir } from 'node:fs/promises';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { healthyReplies, startSuite } from '../tests/harness.mjs';

const outdir = resolve(process.argv[2] ?? fileURLToPath(new URL('../screenshots/', import.meta.url)));
const SIZES = [
  { width: 920, height: 740 },
  { width: 680, height: 540 },
];

await mkdir(outdir, { recursive: true });
const suite = await startSuite();
try {
  for (const language of ['en', 'ar']) {
    for (const viewport of SIZES) {
      const replies = healthyReplies({ ui_language: language, connection_addresses: ['192.168.1.20', '10.0.0.5'] });
      const { page, context } = await suite.open({ replies, viewport });
      await page.clock.runFor(200); // the overlay's fade
      const file = join(outdir, `settings-${language}-${viewport.width}x${viewport.height}.png`);
      await page.screenshot({ path: file });
      console.log(file);
      await context.close();
    }
  }
} finally {
  await suite.stop();
}
