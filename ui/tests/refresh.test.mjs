// The refresh cycle: the first read's failure display, the order of failures, the triggers and the
// protection against overlapping refreshes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { languageOf } from '../src/texts/index.js';
import { healthyReplies, sampleStatus, startSuite, until } from './harness.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite?.stop());

const textOf = (page, id) => page.evaluate((id) => document.getElementById(id).textContent, id);
const calls = (page, command) => page.evaluate((command) => window.__bridge.count(command), command);

describe('first refresh', () => {
  test('a failing first status read ends the overlay and shows the banner, badge and QR placeholder', async () => {
    const replies = { ...healthyReplies(), get_status: { error: 'agent not started' } };
    const { page } = await suite.open({ replies });
    const overlay = () => {
      const element = document.getElementById('startup-loading');
      return {
        ready: element.classList.contains('is-ready'),
        hidden: element.hidden,
        pointer: getComputedStyle(element).pointerEvents,
      };
    };
    assert.deepEqual(await page.evaluate(overlay), { ready: true, hidden: false, pointer: 'none' });
    await page.clock.runFor(159);
    assert.equal((await page.evaluate(overlay)).hidden, false);
    await page.clock.runFor(1);
    assert.deepEqual(await page.evaluate(overlay), { ready: true, hidden: true, pointer: 'none' });

    const shown = await page.evaluate(() => ({
      banner: document.getElementById('app-error').textContent,
      bannerHidden: document.getElementById('app-error').hidden,
      badge: document.getElementById('network-state').textContent,
      available: document.getElementById('network-state').dataset.available,
      placeholder: document.getElementById('sidebar-qr-placeholder').textContent,
    }));
    assert.deepEqual(shown, {
      banner: 'Unable to refresh settings: agent not started',
      bannerHidden: false,
      badge: 'Status unavailable',
      available: 'false',
      placeholder: 'Connection information unavailable.',
    });
  });

  const placeholders = ['de', 'ar'].map((code) => ({ code, table: languageOf(code).table }));
  for (const { code, table } of placeholders) {
    test(`a failing first status read in ${code}: the placeholders are in ${code}`, async () => {
      const replies = { ...healthyReplies(), get_status: { error: 'agent not started' } };
      const { page } = await suite.open({ replies, locale: code });
      const shown = await page.evaluate(() =>
        ['sidebar-computer-name', 'qr-computer-name', 'account-name', 'account-description', 'update-status', 'update-action', 'network-state'].map(
          (id) => document.getElementById(id).textContent,
        ),
      );
      assert.deepEqual(shown, [
        table.nav.thisPc,
        table.connection.thisPc,
        table.account.guest,
        table.account.guestHint,
        table.update.idle,
        table.update.check,
        table.toolbar.statusUnavailable,
      ]);
    });
  }

  test('a successful first refresh renders the status and keeps the banner hidden', async () => {
    const { page } = await suite.open();
    const shown = await page.evaluate(() => ({
      bannerHidden: document.getElementById('app-error').hidden,
      badge: document.getElementById('network-state').textContent,
      available: document.getElementById('network-state').dataset.available,
      version: document.getElementById('version').textContent,
      appVersion: document.getElementById('app-version').textContent,
      sidebarName: document.getElementById('sidebar-computer-name').textContent,
      connectionName: document.getElementById('qr-computer-name').textContent,
      selectorDisabled: document.getElementById('ui-language').disabled,
    }));
    assert.deepEqual(shown, {
      bannerHidden: true,
      badge: 'Local network available',
      available: 'true',
      version: 'v0.2.1',
      appVersion: 'v0.2.1',
      sidebarName: 'Studio Mac',
      connectionName: 'Studio Mac',
      selectorDisabled: false,
    });
  });

  test('an empty computer name and no address show the fallbacks', async () => {
    const { page } = await suite.open({ replies: healthyReplies({ computer_name: '', connection_addresses: [] }) });
    assert.equal(await textOf(page, 'sidebar-computer-name'), 'This PC');
    assert.equal(await textOf(page, 'qr-computer-name'), 'this PC');
    assert.equal(await textOf(page, 'network-state'), 'No local network');
  });
});

describe('failures', () => {
  const cases = [
    { name: 'devices only', fail: { list_paired: 'list failed' }, banner: 'list failed', statusRendered: true },
    { name: 'pending only', fail: { get_pending_pairing: 'queue failed' }, banner: 'queue failed', statusRendered: true },
    {
      name: 'status and devices',
      fail: { get_status: 'status failed', list_paired: 'list failed' },
      banner: 'status failed',
      statusRendered: false,
    },
    {
      name: 'devices and pending',
      fail: { list_paired: 'list failed', get_pending_pairing: 'queue failed' },
      banner: 'list failed',
      statusRendered: true,
    },
    { name: 'an error value', fail: { list_paired: { code: 7 } }, banner: '{"code":7}', statusRendered: true },
  ];
  for (const c of cases) {
    test(`the banner shows the first failed step: ${c.name}`, async () => {
      const replies = healthyReplies();
      for (const [command, error] of Object.entries(c.fail)) replies[command] = { error };
      const { page } = await suite.open({ replies });
      assert.equal(await textOf(page, 'app-error'), `Unable to refresh settings: ${c.banner}`);
      assert.equal(await textOf(page, 'version'), c.statusRendered ? 'v0.2.1' : '—');
      assert.equal(await textOf(page, 'network-state'), 'Status unavailable');
    });
  }

  test('the banner stays until a refresh in which every step succeeds', async () => {
    const replies = { ...healthyReplies(), list_paired: { error: 'list failed' } };
    const { page } = await suite.open({ replies });
    assert.equal(await page.evaluate(() => document.getElementById('app-error').hidden), false);
    await page.evaluate(() => {
      window.__bridge.replies.list_paired = { ok: [] };
    });
    await page.clock.runFor(5000);
    await until(page, () => document.getElementById('app-error').hidden);
    assert.equal(await textOf(page, 'network-state'), 'Local network available');
  });
});

describe('triggers', () => {
  test('the 5-second timer refreshes only while the document is visible', async () => {
    const { page } = await suite.open();
    assert.equal(await calls(page, 'get_status'), 1);
    await page.clock.runFor(5000);
    await until(page, () => window.__bridge.count('list_paired') === 2);
    assert.equal(await calls(page, 'get_status'), 2);
    assert.equal(await calls(page, 'get_pending_pairing'), 2);

    await page.evaluate(() => window.__bridge.setVisibility('hidden'));
    await page.clock.runFor(15000);
    assert.equal(await calls(page, 'get_status'), 2);

    await page.evaluate(() => window.__bridge.setVisibility('visible'));
    await until(page, () => window.__bridge.count('get_status') === 3);
  });

  test('once its first refresh has ended, a hidden page runs no animation', async () => {
    const { page } = await suite.open({ hidden: true, reducedMotion: 'no-preference' });
    const running = () => page.evaluate(() => document.getAnimations().length);
    assert.ok((await running()) > 0);
    await page.clock.runFor(160);
    assert.equal(await running(), 0);
  });

  test('the first refresh runs in a hidden window; the timer then waits for it to be shown', async () => {
    const { page } = await suite.open({ hidden: true });
    assert.equal(await calls(page, 'get_status'), 1);
    await page.clock.runFor(10000);
    assert.equal(await calls(page, 'get_status'), 1);
    await page.evaluate(() => window.__bridge.setVisibility('visible'));
    await until(page, () => window.__bridge.count('get_status') === 2);
    await page.clock.runFor(5000);
    await until(page, () => window.__bridge.count('get_status') === 3);
  });

  test('every agent event refreshes, whatever its payload', async () => {
    const { page } = await suite.open();
    await page.evaluate(() => window.__bridge.emit('agent://event', { type: 'pair_requested' }));
    await until(page, () => window.__bridge.count('get_status') === 2);
    await page.evaluate(() => window.__bridge.emit('agent://event', null));
    await until(page, () => window.__bridge.count('get_status') === 3);
  });

  test('a refused event subscription leaves the timers working', async () => {
    const { page } = await suite.open({ listenFails: true });
    await page.clock.runFor(5000);
    await until(page, () => window.__bridge.count('get_status') === 2);
    assert.equal(await page.evaluate(() => document.getElementById('app-error').hidden), true);
  });

  test('the 1-second poll reads the pending request only while one is shown', async () => {
    const replies = healthyReplies();
    const { page } = await suite.open({ replies });
    await page.clock.runFor(3000);
    assert.equal(await calls(page, 'get_pending_pairing'), 1);

    const request = { request_id: 'r1', device_name: 'Pixel', peer_ip: '192.168.1.40', expires_at: 0, waiting_count: 0 };
    await page.evaluate((request) => {
      window.__bridge.replies.get_pending_pairing = { ok: request };
      window.__bridge.emit('agent://event', {});
    }, request);
    await until(page, () => window.__bridge.count('get_pending_pairing') === 2);
    await page.clock.runFor(1000);
    await until(page, () => window.__bridge.count('get_pending_pairing') === 3);
    assert.equal(await calls(page, 'get_status'), 2);

    // A failed poll is ignored: no banner, and polling goes on (t = 5 s also brings a full refresh).
    await page.clock.runFor(1000);
    await until(page, () => window.__bridge.count('get_status') === 3);
    await page.evaluate(() => {
      window.__bridge.replies.get_pending_pairing = { error: 'queue failed' };
    });
    const before = await calls(page, 'get_pending_pairing');
    await page.clock.runFor(1000);
    await until(page, (before) => window.__bridge.count('get_pending_pairing') === before + 1, before);
    assert.equal(await page.evaluate(() => document.getElementById('app-error').hidden), true);
  });
});

describe('in flight', () => {
  test('a refresh requested while one runs is dropped, not queued', async () => {
    const replies = { ...healthyReplies(), get_status: { hold: true } };
    const { page } = await suite.open({ replies, settle: false });
    await until(page, () => window.__bridge.heldCount('get_status') === 1);

    await page.evaluate(() => window.__bridge.emit('agent://event', {}));
    await page.clock.runFor(5000);
    await page.evaluate(() => window.__bridge.setVisibility('visible'));
    assert.equal(await calls(page, 'get_status'), 1);
    assert.equal(await calls(page, 'list_paired'), 1);
    assert.equal(await page.evaluate(() => document.getElementById('startup-loading').classList.contains('is-ready')), false);

    await page.evaluate((status) => window.__bridge.release('get_status', { ok: status }), sampleStatus());
    await until(page, () => document.getElementById('startup-loading').classList.contains('is-ready'));
    // The held read rendered as usual once answered.
    assert.equal(await textOf(page, 'version'), 'v0.2.1');
    assert.equal(await page.evaluate(() => document.getElementById('app-error').hidden), true);
    // Nothing was queued: the next trigger starts the next refresh.
    assert.equal(await calls(page, 'get_status'), 1);
    await page.evaluate(() => window.__bridge.emit('agent://event', {}));
    await until(page, () => window.__bridge.heldCount('get_status') === 1);
    assert.equal(await calls(page, 'get_status'), 2);
  });
});
