// The account section: each state it draws, the sign-in polled every 2 s, a late poll after a
// cancel, and sign-out.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { healthyReplies, startSuite, until } from './harness.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite?.stop());

const accountState = () => {
  const byId = (id) => document.getElementById(id);
  // A button as: hidden, or whether it can be used.
  const button = (id) => (byId(id).hidden ? 'hidden' : byId(id).disabled ? 'disabled' : 'enabled');
  return {
    name: byId('account-name').textContent,
    description: byId('account-description').textContent,
    google: button('login-google'),
    apple: button('login-apple'),
    cancel: button('cancel-login'),
    logout: button('logout'),
    unavailable: !byId('login-unavailable').hidden,
    status: byId('login-status').textContent,
  };
};

const toast = () => {
  const element = document.getElementById('feedback');
  return element.hidden ? null : { text: element.textContent, error: element.dataset.error };
};

const calls = (page, command) => page.evaluate((command) => window.__bridge.count(command), command);

function signInReplies(more = {}) {
  return {
    ...healthyReplies(),
    begin_login: { ok: null },
    poll_login: { ok: false },
    cancel_login: { ok: null },
    logout: { ok: null },
    ...more,
  };
}

describe('states', () => {
  const signedOut = { google: 'enabled', apple: 'enabled', cancel: 'hidden', logout: 'hidden', status: '' };
  const signedIn = { google: 'hidden', apple: 'hidden', cancel: 'hidden', logout: 'enabled', status: '' };
  const cases = [
    {
      name: 'no web API and no account',
      status: { login_configured: false, account: null },
      expected: { ...signedOut, google: 'disabled', apple: 'disabled', name: 'Guest', description: 'Use Corvalin without signing in.', unavailable: true },
    },
    {
      name: 'signed out',
      status: { login_configured: true, account: null },
      expected: { ...signedOut, name: 'Guest', description: 'Use Corvalin without signing in.', unavailable: false },
    },
    {
      name: 'signed in with Google, a name with markup',
      status: { login_configured: true, account: { provider: 'google', display_name: '<b>Ada</b>' } },
      expected: { ...signedIn, name: '<b>Ada</b>', description: 'Signed in with Google', unavailable: false },
    },
    {
      name: 'signed in with Apple, an empty name',
      status: { login_configured: true, account: { provider: 'apple', display_name: '' } },
      expected: { ...signedIn, name: 'Guest', description: 'Signed in with Apple', unavailable: false },
    },
    {
      name: 'another provider',
      status: { login_configured: true, account: { provider: 'other', display_name: 'Ada' } },
      expected: { ...signedIn, name: 'Ada', description: 'Signed in with Apple', unavailable: false },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { page } = await suite.open({ replies: healthyReplies(c.status) });
      assert.deepEqual(await page.evaluate(accountState), c.expected);
    });
  }
});

describe('sign-in', () => {
  test('a started sign-in is polled every 2 s, also while hidden, until the agent reports it complete', async () => {
    const { page } = await suite.open({ replies: signInReplies({ begin_login: { hold: true } }) });
    await page.click('#login-google');
    await until(page, () => window.__bridge.heldCount('begin_login') === 1);
    assert.deepEqual(
      await page.evaluate(accountState),
      { name: 'Guest', description: 'Use Corvalin without signing in.', google: 'disabled', apple: 'disabled', cancel: 'disabled', logout: 'hidden', unavailable: false, status: 'Opening your browser…' },
    );
    await page.evaluate(() => window.__bridge.release('begin_login', { ok: null }));
    await until(page, () => document.getElementById('login-status').textContent.startsWith('Complete sign-in'));
    assert.deepEqual(await page.evaluate(() => window.__bridge.calls.find((call) => call.command === 'begin_login').args), { provider: 'google' });
    const pending = await page.evaluate(accountState);
    assert.deepEqual([pending.google, pending.apple, pending.cancel], ['disabled', 'disabled', 'enabled']);

    await page.evaluate(() => window.__bridge.setVisibility('hidden'));
    await page.clock.runFor(1999);
    assert.equal(await calls(page, 'poll_login'), 0);
    await page.clock.runFor(1);
    await until(page, () => window.__bridge.count('poll_login') === 1);
    await page.clock.runFor(4000);
    await until(page, () => window.__bridge.count('poll_login') === 3);
    assert.equal((await page.evaluate(accountState)).cancel, 'enabled');

    await page.evaluate(() => {
      window.__bridge.replies.poll_login = { ok: true };
      window.__bridge.replies.get_status.ok.account = { provider: 'google', display_name: 'Ada' };
    });
    const statusReads = await calls(page, 'get_status');
    await page.clock.runFor(2000);
    await until(page, (reads) => window.__bridge.count('get_status') > reads, statusReads);
    assert.deepEqual(await page.evaluate(toast), { text: 'Signed in', error: 'false' });
    assert.deepEqual(await page.evaluate(accountState), {
      name: 'Ada', description: 'Signed in with Google', google: 'hidden', apple: 'hidden', cancel: 'hidden', logout: 'enabled', unavailable: false, status: '',
    });
    await page.clock.runFor(4000);
    assert.equal(await calls(page, 'poll_login'), 4);
  });

  test('a failed start shows its error and nothing is pending', async () => {
    const { page } = await suite.open({ replies: signInReplies({ begin_login: { error: "Couldn't reach the sign-in service." } }) });
    await page.click('#login-apple');
    await until(page, () => document.getElementById('login-status').textContent === "Couldn't reach the sign-in service.");
    const state = await page.evaluate(accountState);
    assert.deepEqual([state.google, state.apple, state.cancel], ['enabled', 'enabled', 'hidden']);
    await page.clock.runFor(4000);
    assert.equal(await calls(page, 'poll_login'), 0);
  });

  test('a failed poll shows its error, cancels the sign-in at the agent and stops polling', async () => {
    const { page } = await suite.open({ replies: signInReplies({ poll_login: { error: 'Sign-in expired. Please try again.' } }) });
    await page.click('#login-google');
    await until(page, () => document.getElementById('login-status').textContent.startsWith('Complete sign-in'));
    await page.clock.runFor(2000);
    await until(page, () => document.getElementById('login-status').textContent === 'Sign-in expired. Please try again.');
    await until(page, () => window.__bridge.count('cancel_login') === 1);
    assert.equal((await page.evaluate(accountState)).cancel, 'hidden');
    await page.clock.runFor(4000);
    assert.equal(await calls(page, 'poll_login'), 1);
  });

  const late = [
    { name: 'signed in', answer: { ok: true } },
    { name: 'failed', answer: { error: 'Sign-in cancelled.' } },
  ];
  for (const { name, answer } of late) {
    test(`a poll answer (${name}) that arrives after Cancel changes nothing`, async () => {
      const { page } = await suite.open({ replies: signInReplies({ poll_login: { hold: true } }) });
      await page.click('#login-google');
      await until(page, () => document.getElementById('login-status').textContent.startsWith('Complete sign-in'));
      await page.clock.runFor(2000);
      await until(page, () => window.__bridge.heldCount('poll_login') === 1);
      await page.click('#cancel-login');
      await until(page, () => document.getElementById('login-status').textContent === '');
      await page.evaluate((answer) => window.__bridge.release('poll_login', answer), answer);
      await page.clock.runFor(2000);
      const state = await page.evaluate(accountState);
      assert.deepEqual([state.status, state.cancel, state.google], ['', 'hidden', 'enabled']);
      assert.equal(await page.evaluate(toast), null);
      assert.equal(await calls(page, 'cancel_login'), 1);
      assert.equal(await calls(page, 'poll_login'), 1);
    });
  }
});

describe('cancel and sign-out', () => {
  const cases = [
    {
      name: 'sign-out',
      status: { account: { provider: 'google', display_name: 'Ada' } },
      start: null,
      button: '#logout',
      replies: { logout: { ok: null } },
      toast: { text: 'Signed out', error: 'false' },
    },
    {
      name: 'a refused sign-out',
      status: { account: { provider: 'google', display_name: 'Ada' } },
      start: null,
      button: '#logout',
      replies: { logout: { error: "Couldn't remove the saved session. Please try again." } },
      toast: { text: "Couldn't remove the saved session. Please try again.", error: 'true' },
    },
    {
      name: 'a refused cancel',
      status: {},
      start: '#login-google',
      button: '#cancel-login',
      replies: { cancel_login: { error: 'agent not started' } },
      toast: { text: 'agent not started', error: 'true' },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const replies = { ...signInReplies(c.replies), get_status: healthyReplies(c.status).get_status };
      const { page } = await suite.open({ replies });
      if (c.start) {
        await page.click(c.start);
        await until(page, () => !document.getElementById('cancel-login').disabled);
      }
      const statusReads = await calls(page, 'get_status');
      await page.click(c.button);
      await until(page, () => !document.getElementById('feedback').hidden);
      assert.deepEqual(await page.evaluate(toast), c.toast);
      await until(page, (reads) => window.__bridge.count('get_status') >= reads + 1, statusReads);
    });
  }
});
