// Texts that come from phones, the agent and the web API (names, error texts, update messages) at
// the window's minimum size: a word longer than its box breaks inside the box instead of running
// out of it, and a name's direction marks stay inside the name.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { healthyReplies, START_TIME, startSuite, until } from './harness.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite?.stop());

const MINIMUM = { width: 680, height: 540 };
const LONG = 'W'.repeat(160);

// The elements (by selector) whose text runs wider than their own box.
const overflowing = (selectors) =>
  selectors.filter((selector) => {
    const element = document.querySelector(selector);
    return element.scrollWidth > element.clientWidth;
  });

test('long words from outside stay inside their boxes; the account name keeps clear of its button', async () => {
  const replies = {
    ...healthyReplies({
      account: { provider: 'google', display_name: `Name${LONG}` },
      bluetooth_error: `Bluetooth${LONG}`,
      update: { state: 'error', message: `Update${LONG}` },
      computer_name: `Mac${LONG}`,
    }),
    logout: { error: `Logout${LONG}` },
  };
  const { page } = await suite.open({ replies, viewport: MINIMUM });
  await page.click('#logout');
  await until(page, () => !document.getElementById('feedback').hidden);
  await page.evaluate(() => {
    window.__bridge.replies.get_status = { error: `Status${'W'.repeat(160)}` };
    window.__bridge.emit('agent://event', {});
  });
  await until(page, () => !document.getElementById('app-error').hidden);

  const boxes = ['#account-name', '#bluetooth-status', '#update-status', '#feedback', '#app-error', '.also-select'];
  assert.deepEqual(await page.evaluate(overflowing, boxes), []);
  const clear = await page.evaluate(() => {
    const name = document.getElementById('account-name').getBoundingClientRect();
    const button = document.getElementById('logout').getBoundingClientRect();
    return name.right <= button.left || name.bottom <= button.top || button.right <= name.left;
  });
  assert.equal(clear, true);
});

test('a failed decision`s long error stays inside the pairing dialog', async () => {
  const replies = {
    ...healthyReplies(),
    get_pending_pairing: {
      ok: { request_id: 'r1', device_name: LONG, peer_ip: '192.168.1.40', expires_at: START_TIME + 60000, waiting_count: 0 },
    },
    decide_pairing: { error: `Decision${LONG}` },
  };
  const { page } = await suite.open({ replies, viewport: MINIMUM });
  await page.clock.runFor(610);
  await page.click('#pairing-allow');
  await until(page, () => document.getElementById('pairing-error').textContent !== '');
  assert.deepEqual(await page.evaluate(overflowing, ['#pairing-error', '#pairing-device-name']), []);
});

test('a computer name that overrides the direction leaves the rest of its sentence in place', async () => {
  const { page } = await suite.open({ replies: healthyReplies({ computer_name: '\u202eStudio' }) });
  const order = await page.evaluate(() => {
    const name = document.getElementById('qr-computer-name').getBoundingClientRect();
    const rest = document.querySelector('[data-i18n="connection.alsoSelectAfter"]').getBoundingClientRect();
    return rest.left >= name.right - 0.5;
  });
  assert.equal(order, true);
});
