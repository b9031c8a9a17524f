// The paired devices list: its rows and relative times, when it is rebuilt, focus across a rebuild,
// and removal with its toasts.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { languageOf } from '../src/texts/index.js';
import { healthyReplies, START_TIME, startSuite, until } from './harness.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite?.stop());

const device = (deviceId, overrides = {}) => ({
  device_id: deviceId,
  name: `Phone ${deviceId}`,
  token_hash: 'a'.repeat(64),
  paired_at: START_TIME - 7 * 86400000,
  last_seen: START_TIME - 30000,
  platform: 'android',
  ...overrides,
});

const withDevices = (devices, more = {}) => ({ ...healthyReplies(), list_paired: { ok: devices }, ...more });

const rows = () =>
  [...document.querySelectorAll('#paired-list .device-row')].map((row) => {
    const button = row.querySelector('button');
    return {
      name: row.querySelector('.device-name').textContent,
      kind: row.querySelector('.device-kind')?.textContent ?? null,
      id: row.querySelector('.device-identifier').textContent,
      seen: row.querySelector('.device-seen').textContent,
      button: [button.textContent, button.getAttribute('aria-label'), button.dataset.deviceId],
    };
  });

const listState = () => ({
  count: document.getElementById('device-count').textContent,
  empty: !document.getElementById('paired-empty').hidden,
  rows: document.querySelectorAll('#paired-list .device-row').length,
});

const refresh = (page) =>
  page.evaluate(() => {
    const before = window.__bridge.count('list_paired');
    window.__bridge.emit('agent://event', {});
    return before;
  });
const listReadAfter = (page, before) => until(page, (before) => window.__bridge.count('list_paired') > before, before);

describe('rows', () => {
  test('each row: name as text, platform tag, identifier and the relative time at its boundaries', async () => {
    const seconds = (s) => START_TIME - s * 1000;
    const cases = [
      { entry: { last_seen: seconds(59), platform: 'ios' }, kind: 'iPhone', seen: 'Last connected just now' },
      { entry: { last_seen: seconds(60), platform: 'android' }, kind: 'Android', seen: 'Last connected 1m ago' },
      { entry: { last_seen: seconds(3599), platform: 'other' }, kind: 'Android', seen: 'Last connected 59m ago' },
      { entry: { last_seen: seconds(3600), platform: null }, kind: null, seen: 'Last connected 1h ago' },
      { entry: { last_seen: seconds(86399) }, kind: 'Android', seen: 'Last connected 23h ago' },
      { entry: { last_seen: seconds(86400) }, kind: 'Android', seen: 'Last connected 1d ago' },
      { entry: { last_seen: START_TIME + 5000 }, kind: 'Android', seen: 'Last connected just now' },
      { entry: { last_seen: null }, kind: 'Android', seen: 'Never connected' },
    ];
    const devices = cases.map((c, index) => device(`d${index}-00beef`, c.entry));
    devices[0].name = '<i>Ada</i>';
    devices[1].device_id = 'abc-de-f9';
    const { page } = await suite.open({ replies: withDevices([]) });
    assert.deepEqual(await page.evaluate(listState), { count: '0', empty: true, rows: 0 });

    await page.evaluate((devices) => {
      window.__bridge.replies.list_paired = { ok: devices };
    }, devices);
    await listReadAfter(page, await refresh(page));
    assert.deepEqual(await page.evaluate(listState), { count: String(cases.length), empty: false, rows: cases.length });
    const shown = await page.evaluate(rows);
    for (const [index, c] of cases.entries()) {
      const { device_id: deviceId, name } = devices[index];
      const expectedId = index === 1 ? 'ID · …-DE-F9' : 'ID · …00BEEF';
      assert.deepEqual(
        shown[index],
        { name, kind: c.kind, id: expectedId, seen: c.seen, button: ['Remove', `Remove ${name}`, deviceId] },
        `row ${index}`,
      );
    }
    assert.equal(await page.evaluate(() => document.querySelectorAll('#paired-list i').length), 0);
  });
});

describe('rebuilding', () => {
  test('unchanged data and wordings keep the rows; a wording that changes rebuilds them', async () => {
    const { page } = await suite.open({ replies: withDevices([device('a', { last_seen: START_TIME - 50000 })]) });
    await page.evaluate(() => {
      window.__firstRow = document.querySelector('#paired-list .device-row');
    });
    await page.clock.runFor(5000); // 55 s ago: still "just now"
    await listReadAfter(page, 1);
    assert.equal(await page.evaluate(() => document.querySelector('#paired-list .device-row') === window.__firstRow), true);

    await page.clock.runFor(5000); // 60 s ago
    await until(page, () => document.querySelector('.device-seen').textContent === 'Last connected 1m ago');
    assert.equal(await page.evaluate(() => document.querySelector('#paired-list .device-row') === window.__firstRow), false);
  });

  test('a rebuild gives the focus back to the same device`s remove button', async () => {
    const { page } = await suite.open({ replies: withDevices([device('a'), device('b')]) });
    await page.focus('button[data-device-id="b"]');
    await page.evaluate(() => {
      window.__oldButton = document.activeElement;
      window.__bridge.replies.list_paired.ok[0].name = 'Renamed';
    });
    await listReadAfter(page, await refresh(page));
    await until(page, () => document.querySelector('.device-name').textContent === 'Renamed');
    const focus = await page.evaluate(() => ({
      id: document.activeElement.dataset.deviceId,
      fresh: document.activeElement !== window.__oldButton,
    }));
    assert.deepEqual(focus, { id: 'b', fresh: true });
  });

  test('a language change redraws the rows at once, with the relative times they showed', async () => {
    const { page } = await suite.open({
      replies: withDevices([device('a', { name: 'Pixel', last_seen: START_TIME - 90000 }), device('b', { last_seen: null, platform: null })]),
    });
    await page.focus('button[data-device-id="b"]');
    // The list is not read again meanwhile; a minute later its first row would say two minutes.
    await page.evaluate(() => {
      window.__bridge.replies.list_paired = { hold: true };
    });
    await listReadAfter(page, await refresh(page));
    await page.clock.runFor(60000);
    await page.selectOption('#ui-language', 'de');
    await until(page, () => document.documentElement.lang === 'de');
    const german = languageOf('de').table.devices;
    const shown = await page.evaluate(rows);
    assert.deepEqual(
      shown.map((row) => [row.seen, row.id, row.button[0], row.button[1]]),
      [
        [german.lastConnected(german.minutesAgo(1)), german.identifier('A'), german.remove, german.removeAria('Pixel')],
        [german.neverConnected, german.identifier('B'), german.remove, german.removeAria('Phone b')],
      ],
    );
    assert.equal(await page.evaluate(() => document.activeElement.dataset.deviceId), 'b');
  });

  test('a language change rebuilds the rows in the new language', async () => {
    const { page } = await suite.open({ replies: withDevices([device('a', { last_seen: null })]) });
    await page.evaluate(() => {
      window.__bridge.replies.get_status.ok.ui_language = 'de';
      window.__bridge.emit('agent://event', {});
    });
    await until(page, () => document.querySelector('.device-seen').textContent === 'Nie verbunden');
    assert.equal(await page.evaluate(() => document.querySelector('.device-row button').textContent), 'Entfernen');
  });
});

describe('removal', () => {
  const toast = () => {
    const element = document.getElementById('feedback');
    return { text: element.hidden ? null : element.textContent, error: element.dataset.error };
  };
  const banner = () => (document.getElementById('app-error').hidden ? null : document.getElementById('app-error').textContent);

  const cases = [
    {
      name: 'removed',
      remove: { ok: true },
      listAfter: { ok: [device('b')] },
      toast: { text: 'Device removed', error: 'false' },
      rows: ['b'],
      banner: null,
    },
    {
      name: 'the agent refuses',
      remove: { error: 'agent not started' },
      listAfter: { ok: [device('a'), device('b')] },
      toast: { text: "Couldn't remove device: agent not started", error: 'true' },
      rows: ['a', 'b'],
      banner: null,
    },
    {
      // The phone is gone: reading the list again fails like a refresh, never as a failed removal.
      name: 'removed, and reading the list again fails',
      remove: { ok: true },
      listAfter: { error: 'list failed' },
      toast: { text: 'Device removed', error: 'false' },
      rows: ['a', 'b'],
      banner: 'Unable to refresh settings: list failed',
    },
  ];
  for (const c of cases) {
    test(`remove: ${c.name}`, async () => {
      const { page } = await suite.open({ replies: withDevices([device('a'), device('b')], { remove_paired: { hold: true } }) });
      await page.click('button[data-device-id="a"]');
      await until(page, () => window.__bridge.heldCount('remove_paired') === 1);
      assert.equal(await page.evaluate(() => document.querySelector('button[data-device-id="a"]').disabled), true);

      await page.evaluate(({ remove, listAfter }) => {
        window.__bridge.replies.list_paired = listAfter;
        window.__bridge.release('remove_paired', remove);
      }, c);
      await until(page, () => !document.getElementById('feedback').hidden);
      assert.deepEqual(await page.evaluate(toast), c.toast);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.device-row button')].map((b) => b.dataset.deviceId)), c.rows);
      assert.equal(await page.evaluate(banner), c.banner);
      const state = await page.evaluate(() => ({
        args: window.__bridge.calls.find((call) => call.command === 'remove_paired').args,
        statusReads: window.__bridge.count('get_status'),
        buttonsDisabled: [...document.querySelectorAll('.device-row button')].filter((b) => b.disabled).length,
      }));
      assert.deepEqual(state, { args: { deviceId: 'a' }, statusReads: 1, buttonsDisabled: 0 });
    });
  }
});
