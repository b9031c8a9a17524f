// The pairing dialog: what it shows, the guard after a new request, one decision per request,
// Escape, and how it opens and closes with the agent's queue.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { languageOf } from '../src/texts/index.js';
import { healthyReplies, START_TIME, startSuite, until } from './harness.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite?.stop());

const request = (overrides = {}) => ({
  request_id: 'r1',
  device_name: 'Pixel 8',
  peer_ip: '192.168.1.40',
  expires_at: START_TIME + 60000,
  waiting_count: 0,
  ...overrides,
});

function withRequest(pending, more = {}) {
  return { ...healthyReplies(), get_pending_pairing: { ok: pending }, decide_pairing: { ok: null }, ...more };
}

const dialogState = () => {
  const byId = (id) => document.getElementById(id);
  const queue = byId('pairing-queue');
  return {
    open: byId('pairing-dialog').open,
    name: byId('pairing-device-name').textContent,
    peer: byId('pairing-peer').textContent,
    time: byId('pairing-time').textContent,
    queue: queue.hidden ? null : queue.textContent,
    error: byId('pairing-error').textContent,
    // [deny, allow]: usable or not
    buttons: [!byId('pairing-deny').disabled, !byId('pairing-allow').disabled],
  };
};

const setPending = (page, pending) =>
  page.evaluate((pending) => {
    window.__bridge.replies.get_pending_pairing = { ok: pending };
  }, pending);

describe('what the dialog shows', () => {
  test('a pending request opens the dialog with its name as text, address, countdown and queue line', async () => {
    const { page } = await suite.open({ replies: withRequest(request({ device_name: '<b>Pixel</b>', waiting_count: 2 })) });
    assert.deepEqual(await page.evaluate(dialogState), {
      open: true,
      name: '<b>Pixel</b>',
      peer: 'Request from 192.168.1.40',
      time: 'Expires in 60 seconds',
      queue: '2 more phones are waiting for approval. Requests are shown in order.',
      error: '',
      buttons: [false, false],
    });
    const focus = await page.evaluate(() => ({
      focused: document.activeElement.id,
      markup: document.getElementById('pairing-device-name').children.length,
    }));
    assert.deepEqual(focus, { focused: 'pairing-title', markup: 0 });
  });

  const cases = [
    { name: 'expiring in 1.2 s', pending: { expires_at: START_TIME + 1200 }, time: 'Expires in 2 seconds', queue: null, usable: true },
    { name: 'expired', pending: { expires_at: START_TIME - 1 }, time: 'Expires in 0 seconds', queue: null, usable: false },
    { name: 'expiring now', pending: { expires_at: START_TIME }, time: 'Expires in 0 seconds', queue: null, usable: false },
    { name: 'no count', pending: { waiting_count: undefined }, time: 'Expires in 60 seconds', queue: null, usable: true },
    { name: 'a null count', pending: { waiting_count: null }, time: 'Expires in 60 seconds', queue: null, usable: true },
    {
      name: 'one waiting',
      pending: { waiting_count: 1 },
      time: 'Expires in 60 seconds',
      queue: '1 more phone is waiting for approval. Requests are shown in order.',
      usable: true,
    },
  ];
  for (const c of cases) {
    test(`countdown, queue line and buttons after the guard: ${c.name}`, async () => {
      const { page } = await suite.open({ replies: withRequest(request(c.pending)) });
      await page.clock.runFor(610);
      const state = await page.evaluate(dialogState);
      assert.deepEqual(
        { time: state.time, queue: state.queue, buttons: state.buttons },
        { time: c.time, queue: c.queue, buttons: [c.usable, c.usable] },
      );
    });
  }

  test('the countdown follows the 1-second poll, and the dialog closes when the request is gone', async () => {
    const { page } = await suite.open({ replies: withRequest(request()) });
    await page.clock.runFor(1000);
    await until(page, () => document.getElementById('pairing-time').textContent === 'Expires in 59 seconds');
    await setPending(page, null);
    await page.clock.runFor(1000);
    await until(page, () => !document.getElementById('pairing-dialog').open);
  });

  test('a new language redraws the request from, countdown and queue lines at once, as they were last shown', async () => {
    const { page } = await suite.open({ replies: withRequest(request({ waiting_count: 2 })) });
    // The next read of the request is not answered: only the language change can redraw the lines.
    await page.evaluate(() => {
      window.__bridge.replies.get_pending_pairing = { hold: true };
    });
    await page.clock.runFor(1000);
    await until(page, () => window.__bridge.heldCount('get_pending_pairing') === 1);
    await page.evaluate(() => {
      window.__bridge.replies.get_status.ok.ui_language = 'de';
      window.__bridge.emit('agent://event', {});
    });
    await until(page, () => document.documentElement.lang === 'de');
    const german = languageOf('de').table.pairing;
    const state = await page.evaluate(dialogState);
    assert.deepEqual(
      { peer: state.peer, time: state.time, queue: state.queue },
      { peer: german.requestFrom('192.168.1.40'), time: german.expiresIn(60), queue: german.queue(2) },
    );
  });

  test('the description, the countdown and the queue line stand apart', async () => {
    const { page } = await suite.open({ replies: withRequest(request({ waiting_count: 1 })) });
    const gaps = await page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      return [box('pairing-time').top - box('pairing-description').bottom, box('pairing-queue').top - box('pairing-time').bottom];
    });
    assert.ok(gaps.every((gap) => gap >= 6), `gaps ${gaps.join(', ')} px`);
  });
});

describe('the guard after a new request', () => {
  test('the buttons enable 610 ms after a new request without another read, and again for the next request', async () => {
    const { page } = await suite.open({ replies: withRequest(request()) });
    assert.deepEqual((await page.evaluate(dialogState)).buttons, [false, false]);
    await page.clock.runFor(599);
    assert.deepEqual((await page.evaluate(dialogState)).buttons, [false, false]);
    await page.clock.runFor(11);
    assert.deepEqual((await page.evaluate(dialogState)).buttons, [true, true]);
    assert.equal(await page.evaluate(() => window.__bridge.count('get_pending_pairing')), 1);

    await setPending(page, request({ request_id: 'r2', device_name: 'iPhone' }));
    await page.evaluate(() => window.__bridge.emit('agent://event', {}));
    await until(page, () => document.getElementById('pairing-device-name').textContent === 'iPhone');
    assert.deepEqual((await page.evaluate(dialogState)).buttons, [false, false]);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pairing-title');
    await page.clock.runFor(610);
    assert.deepEqual((await page.evaluate(dialogState)).buttons, [true, true]);
  });
});

describe('the decision', () => {
  const buttons = [
    { id: 'pairing-allow', allow: true },
    { id: 'pairing-deny', allow: false },
  ];
  for (const { id, allow } of buttons) {
    test(`${id} sends exactly one decision; the buttons stay disabled until the request leaves`, async () => {
      const { page } = await suite.open({ replies: withRequest(request(), { decide_pairing: { hold: true } }) });
      await page.clock.runFor(610);
      await page.click(`#${id}`);
      await until(page, () => window.__bridge.heldCount('decide_pairing') === 1);
      assert.deepEqual((await page.evaluate(dialogState)).buttons, [false, false]);
      await page.evaluate(() => {
        document.getElementById('pairing-allow').click();
        document.getElementById('pairing-deny').click();
      });

      await page.evaluate(() => window.__bridge.release('decide_pairing', { ok: null }));
      await until(page, () => window.__bridge.count('get_status') === 2);
      await until(page, () => window.__bridge.count('get_pending_pairing') === 2);
      // The agent still lists the decided request until its phone has been answered.
      await page.clock.runFor(1000);
      await until(page, () => window.__bridge.count('get_pending_pairing') === 3);
      assert.deepEqual((await page.evaluate(dialogState)).buttons, [false, false]);

      const decisions = await page.evaluate(() => window.__bridge.calls.filter((call) => call.command === 'decide_pairing'));
      assert.deepEqual(decisions, [{ command: 'decide_pairing', args: { requestId: 'r1', allow } }]);
      await setPending(page, null);
      await page.clock.runFor(1000);
      await until(page, () => !document.getElementById('pairing-dialog').open);
    });
  }

  test('a failed decision shows its error and the buttons work again; the next request clears the error', async () => {
    const { page } = await suite.open({ replies: withRequest(request(), { decide_pairing: { error: 'Phone disconnected' } }) });
    await page.clock.runFor(610);
    await page.click('#pairing-allow');
    await until(page, () => document.getElementById('pairing-error').textContent === 'Phone disconnected');
    await until(page, () => window.__bridge.count('get_status') === 2);
    assert.deepEqual((await page.evaluate(dialogState)).buttons, [true, true]);

    await setPending(page, request({ request_id: 'r2' }));
    await page.clock.runFor(1000);
    await until(page, () => document.getElementById('pairing-error').textContent === '');
  });
});

describe('staying open', () => {
  test('Escape pressed three times leaves the dialog open; closed by script, it opens again', async () => {
    const { page } = await suite.open({ replies: withRequest(request()) });
    await page.evaluate(() => {
      window.__closes = 0;
      document.getElementById('pairing-dialog').addEventListener('close', () => window.__closes++);
    });
    for (let press = 0; press < 3; press++) await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('pairing-dialog').open, window.__closes]), [true, 0]);

    await page.evaluate(() => document.getElementById('pairing-dialog').close());
    await until(page, () => window.__closes === 1 && document.getElementById('pairing-dialog').open);
  });

  test('a request arriving while the download dialog is open closes that dialog first', async () => {
    const { page } = await suite.open({ replies: withRequest(null) });
    await page.evaluate(() => document.getElementById('download-dialog').showModal());
    await setPending(page, request());
    await page.evaluate(() => window.__bridge.emit('agent://event', {}));
    await until(page, () => document.getElementById('pairing-dialog').open);
    assert.equal(await page.evaluate(() => document.getElementById('download-dialog').open), false);
  });
});
