// The app download dialog: each store's code and title, opening the page through the opener, the
// failure texts (also after a language change) and closing.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import en from '../src/texts/en.js';
import fr from '../src/texts/fr.js';
import { STORE_PAGES } from '../src/stores.js';
import { canvasImage, pageDecoderRead } from './codes.mjs';
import { healthyReplies, startSuite, until } from './harness.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite?.stop());

const OPEN_URL = 'plugin:opener|open_url';

const dialogView = () => {
  const dialog = document.getElementById('download-dialog');
  const canvas = document.getElementById('download-qr');
  const shown = canvas.getBoundingClientRect();
  const content = dialog.getBoundingClientRect();
  return {
    open: dialog.open,
    title: document.getElementById('download-title').textContent,
    codeLabel: canvas.getAttribute('aria-label'),
    codeHidden: canvas.hidden,
    codeWidth: canvas.width,
    square: Math.abs(shown.width - shown.height) < 1,
    inside: shown.width > 0 && shown.left >= content.left && shown.right <= content.right,
    error: document.getElementById('download-error').textContent,
  };
};

const openCalls = (page) =>
  page.evaluate((command) => window.__bridge.calls.filter((call) => call.command === command).map((call) => call.args), OPEN_URL);

describe('store pages', () => {
  test('the Android dialog, then the iOS one, each show their store code and open their page', async () => {
    const replies = { ...healthyReplies(), [OPEN_URL]: { ok: null } };
    const { page } = await suite.open({ replies });
    const platforms = [
      { button: 'download-android', title: en.mobileDownload.android, url: STORE_PAGES.android },
      { button: 'download-ios', title: en.mobileDownload.ios, url: STORE_PAGES.ios },
    ];
    for (const { button, title, url } of platforms) {
      await page.click(`#${button}`);
      assert.deepEqual(await page.evaluate(dialogView), {
        open: true,
        title,
        codeLabel: title,
        codeHidden: false,
        codeWidth: 448,
        square: true,
        inside: true,
        error: '',
      });
      assert.equal(pageDecoderRead(await canvasImage(page, 'download-qr')), url);
      await page.click('#download-open');
      await until(page, () => !document.getElementById('download-open').disabled);
      assert.deepEqual((await openCalls(page)).at(-1), { url });
      assert.equal((await page.evaluate(dialogView)).error, '');
      await page.click('#download-close');
      assert.equal((await page.evaluate(dialogView)).open, false);
    }
    assert.equal((await openCalls(page)).length, 2);
  });

  test('a refused opener shows its failure text in the dialog', async () => {
    const replies = { ...healthyReplies(), [OPEN_URL]: { error: 'Not allowed to open url' } };
    const { page } = await suite.open({ replies });
    await page.click('#download-ios');
    await page.click('#download-open');
    await until(page, (text) => document.getElementById('download-error').textContent === text, en.mobileDownload.openError);
    assert.equal(await page.evaluate(() => document.getElementById('download-open').disabled), false);
  });

  test('a code that cannot be drawn shows the failure text, in the new language after a change', async () => {
    const { page } = await suite.open();
    await page.evaluate(() => {
      document.getElementById('download-qr').getContext = () => {
        throw new Error('no drawing context');
      };
    });
    await page.click('#download-android');
    const view = await page.evaluate(dialogView);
    assert.deepEqual(
      { open: view.open, codeHidden: view.codeHidden, error: view.error },
      { open: true, codeHidden: true, error: en.mobileDownload.qrError },
    );
    await page.evaluate(() => {
      window.__bridge.replies.get_status.ok.ui_language = 'fr';
      window.__bridge.emit('agent://event', {});
    });
    await until(page, () => document.documentElement.lang === 'fr');
    assert.deepEqual(
      { title: (await page.evaluate(dialogView)).title, error: (await page.evaluate(dialogView)).error },
      { title: fr.mobileDownload.android, error: fr.mobileDownload.qrError },
    );
    assert.equal(await page.evaluate(() => document.getElementById('download-open').disabled), false);
  });
});

test('Escape closes the dialog', async () => {
  const { page } = await suite.open();
  await page.click('#download-android');
  assert.equal((await page.evaluate(dialogView)).open, true);
  await page.keyboard.press('Escape');
  await until(page, () => !document.getElementById('download-dialog').open);
});
