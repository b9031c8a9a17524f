// Texts that come from phones, the agent and the web API (names, error texts, update messages) at
// the window's minimum size: a word longer than its box breaks inside the box instead of running
// out of it, and a name's direction marks stay inside the name.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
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

// A peer as the agent may report it: an IPv6 address with a zone, 60 characters without a break,
// wider than the dialog.
const LONG_PEER = '2001:0DB8:85A3:0000:0000:8A2E:0370:7334%BRIDGE100WLAN0MESH01';

for (const language of ['en', 'ar']) {
  test(`a failed decision's long error, a long name and a long peer stay inside the pairing dialog (${language})`, async () => {
    assert.equal(LONG_PEER.length, 60);
    const replies = {
      ...healthyReplies({ ui_language: language }),
      get_pending_pairing: {
        ok: { request_id: 'r1', device_name: LONG, peer_ip: LONG_PEER, expires_at: START_TIME + 60000, waiting_count: 0 },
      },
      decide_pairing: { error: `Decision${LONG}` },
    };
    const { page } = await suite.open({ replies, viewport: MINIMUM });
    await page.clock.runFor(610);
    await page.click('#pairing-allow');
    await until(page, () => document.getElementById('pairing-error').textContent !== '');
    assert.deepEqual(await page.evaluate(overflowing, ['#pairing-error', '#pairing-device-name', '#pairing-peer']), []);
    const inside = await page.evaluate(() => {
      const dialog = document.getElementById('pairing-dialog').getBoundingClientRect();
      const peer = document.querySelector('#pairing-peer bdi').getBoundingClientRect();
      return peer.left >= dialog.left && peer.right <= dialog.right;
    });
    assert.equal(inside, true);
  });
}

test('a computer name that overrides the direction leaves the rest of its sentence in place', async () => {
  const { page } = await suite.open({ replies: healthyReplies({ computer_name: '\u202eStudio' }) });
  const order = await page.evaluate(() => {
    const name = document.getElementById('qr-computer-name').getBoundingClientRect();
    const rest = document.querySelector('[data-i18n="connection.alsoSelectAfter"]').getBoundingClientRect();
    return rest.left >= name.right - 0.5;
  });
  assert.equal(order, true);
});

// Right to left: every name and address from outside keeps its own direction wherever it is shown.
const LATIN_NAME = 'Studio Mac Büro im zweiten Stock links';

test('in Arabic a Latin computer name too long for the sidebar keeps its start and loses its end', async () => {
  const { page } = await suite.open({ replies: healthyReplies({ ui_language: 'ar', computer_name: LATIN_NAME }) });
  const shown = await page.evaluate(() => {
    const element = document.getElementById('sidebar-computer-name');
    const box = element.getBoundingClientRect();
    const range = document.createRange();
    range.setStart(element.firstChild, 0);
    range.setEnd(element.firstChild, 1);
    const first = range.getBoundingClientRect();
    return {
      cut: element.scrollWidth > element.clientWidth,
      firstInside: first.left >= box.left - 0.5 && first.right <= box.right + 0.5,
      firstAtStart: Math.abs(first.left - box.left) < 1,
    };
  });
  assert.deepEqual(shown, { cut: true, firstInside: true, firstAtStart: true });
});

test('in Arabic each Latin name and address is isolated in its own left-to-right direction', async () => {
  const replies = {
    ...healthyReplies({ ui_language: 'ar', computer_name: 'Studio Mac (2)', account: { provider: 'google', display_name: 'Ada L.' } }),
    list_paired: { ok: [{ device_id: 'c0ffee-00beef', name: 'Pixel 8 (work)', platform: 'android', last_seen: null }] },
    get_pending_pairing: {
      ok: { request_id: 'r1', device_name: 'iPhone 15 (Ada)', peer_ip: 'fe80::1', expires_at: START_TIME + 60000, waiting_count: 0 },
    },
  };
  const { page } = await suite.open({ replies });
  const selectors = [
    '#sidebar-computer-name',
    '#qr-computer-name',
    '#computer-name',
    '#account-name',
    '.device-name',
    '#pairing-device-name',
    '#pairing-peer bdi',
    '.address-label',
  ];
  const directions = await page.evaluate((selectors) => {
    const shown = {};
    for (const selector of selectors) {
      const element = document.querySelector(selector);
      const style = element && getComputedStyle(element);
      shown[selector] = style ? `${style.direction} ${style.unicodeBidi}` : 'missing';
    }
    return shown;
  }, selectors);
  assert.deepEqual(directions, Object.fromEntries(selectors.map((selector) => [selector, 'ltr isolate'])));
  assert.equal(await page.evaluate(() => document.getElementById('pairing-peer').textContent), 'طلب من fe80::1');
});

test('in English an Arabic computer name and phone name are isolated right to left', async () => {
  const replies = {
    ...healthyReplies({ computer_name: 'مكتب سارة' }),
    list_paired: { ok: [{ device_id: 'c0ffee-00beef', name: 'هاتف سارة', platform: 'android', last_seen: null }] },
  };
  const { page } = await suite.open({ replies });
  const directions = await page.evaluate(() =>
    ['#sidebar-computer-name', '#qr-computer-name', '#computer-name', '.device-name'].map((selector) => getComputedStyle(document.querySelector(selector)).direction),
  );
  assert.deepEqual(directions, ['rtl', 'rtl', 'rtl', 'rtl']);
});

// An error text from the agent or the web API keeps its own direction inside an Arabic sentence: its
// full stop stays at its end, to the right of its first letter.
const ENGLISH_ERROR = 'Could not reach the server.';

// Whether the error's last character is drawn to the right of its first, in the element's text.
const errorReadsLeftToRight = ([selector, error]) => {
  const element = document.querySelector(selector);
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
    const start = node.data.indexOf(error);
    if (start < 0) continue;
    const box = (offset) => {
      const range = document.createRange();
      range.setStart(node, offset);
      range.setEnd(node, offset + 1);
      return range.getBoundingClientRect();
    };
    return box(start + error.length - 1).left > box(start).left;
  }
  return `no text "${error}" in ${selector}: ${element.textContent}`;
};

describe('error texts in Arabic', () => {
  const error = { error: ENGLISH_ERROR };
  const signedIn = { account: { provider: 'google', display_name: 'Ada' } };
  const pending = { request_id: 'r1', device_name: 'Pixel 8', peer_ip: '192.168.1.40', expires_at: START_TIME + 60000, waiting_count: 0 };
  const cases = [
    { name: 'the refresh banner', replies: { get_status: error }, selector: '#app-error' },
    { name: 'the sign-in status line', replies: { begin_login: error }, click: '#login-google', selector: '#login-status' },
    { name: 'an error toast', status: signedIn, replies: { logout: error }, click: '#logout', selector: '#feedback' },
    { name: 'an error toast around the error', replies: { set_autostart: error }, click: '#autostart', selector: '#feedback' },
    { name: 'the pairing dialog', replies: { get_pending_pairing: { ok: pending }, decide_pairing: error }, guard: true, click: '#pairing-allow', selector: '#pairing-error' },
    { name: 'the Bluetooth status line', status: { bluetooth_error: ENGLISH_ERROR }, selector: '#bluetooth-status' },
    { name: 'the update line', status: { update: { state: 'error', message: ENGLISH_ERROR } }, selector: '#update-status' },
  ];
  for (const c of cases) {
    test(`${c.name} keeps the error's full stop at its end`, async () => {
      const replies = { ...healthyReplies({ ui_language: 'ar', ...c.status }), ...c.replies };
      const { page } = await suite.open({ replies, locale: 'ar' });
      if (c.guard) await page.clock.runFor(610);
      if (c.click) await page.click(c.click);
      const [selector, text] = [c.selector, ENGLISH_ERROR];
      await until(page, ([selector, text]) => document.querySelector(selector).textContent.includes(text), [selector, text]);
      assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
      assert.equal(await page.evaluate(errorReadsLeftToRight, [selector, text]), true);
    });
  }
});
