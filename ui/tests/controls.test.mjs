// The single controls: the name field, the two switches, the permission rows and the update row.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { healthyReplies, START_TIME, startSuite, until, untilEqual } from './harness.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite?.stop());

const calls = (page, command) => page.evaluate((command) => window.__bridge.count(command), command);
const argsOf = (page, command) =>
  page.evaluate((command) => window.__bridge.calls.filter((call) => call.command === command).map((call) => call.args), command);
const toast = () => {
  const element = document.getElementById('feedback');
  return element.hidden ? null : { text: element.textContent, error: element.dataset.error };
};
const setStatus = (page, changes) =>
  page.evaluate((changes) => {
    Object.assign(window.__bridge.replies.get_status.ok, changes);
    const reads = window.__bridge.count('get_status');
    window.__bridge.emit('agent://event', {});
    return reads;
  }, changes);
const PENDING = { request_id: 'r1', device_name: 'Pixel 8', peer_ip: '192.168.1.40', expires_at: START_TIME + 60000, waiting_count: 0 };
const statusReadAfter = (page, reads) => until(page, (reads) => window.__bridge.count('get_status') > reads, reads);

describe('computer name', () => {
  test('leaving the field saves the trimmed name once and shows it', async () => {
    const replies = { ...healthyReplies(), set_computer_name: { ok: null } };
    const { page } = await suite.open({ replies });
    assert.equal(await page.inputValue('#computer-name'), 'Studio Mac');
    await page.evaluate(() => {
      window.__bridge.replies.get_status = { hold: true };
    });
    await page.fill('#computer-name', '  Den Mac \t');
    await page.click('#general-title');
    await until(page, () => !document.getElementById('feedback').hidden);
    assert.deepEqual(await argsOf(page, 'set_computer_name'), [{ name: 'Den Mac' }]);
    assert.equal(await page.inputValue('#computer-name'), 'Den Mac');
    assert.deepEqual(await page.evaluate(toast), { text: 'Computer name saved', error: 'false' });
    // The refresh that follows the save.
    await until(page, () => window.__bridge.heldCount('get_status') === 1);
  });

  test('Enter commits once; Enter without a change sends nothing', async () => {
    const replies = { ...healthyReplies(), set_computer_name: { ok: null } };
    const { page } = await suite.open({ replies });
    await page.focus('#computer-name');
    await page.keyboard.press('Enter');
    await page.clock.runFor(100);
    assert.equal(await calls(page, 'set_computer_name'), 0);

    await page.fill('#computer-name', 'Den Mac');
    await page.keyboard.press('Enter');
    await until(page, () => window.__bridge.count('set_computer_name') === 1);
    await page.keyboard.press('Enter');
    await page.click('#general-title');
    await until(page, () => window.__bridge.count('get_status') === 2);
    assert.equal(await calls(page, 'set_computer_name'), 1);
  });

  test('a refresh leaves the field alone while it has the focus; the sidebar follows at once', async () => {
    const { page } = await suite.open();
    await page.focus('#computer-name');
    await statusReadAfter(page, await setStatus(page, { computer_name: 'Kitchen' }));
    assert.equal(await page.inputValue('#computer-name'), 'Studio Mac');
    assert.equal(await page.evaluate(() => document.getElementById('sidebar-computer-name').textContent), 'Kitchen');
  });

  test('after a failed save the typed text stays through later refreshes until a save succeeds', async () => {
    const replies = { ...healthyReplies(), set_computer_name: { error: 'disk full' } };
    const { page } = await suite.open({ replies });
    await page.fill('#computer-name', 'Den Mac');
    await page.click('#general-title');
    await until(page, () => !document.getElementById('feedback').hidden);
    assert.deepEqual(await page.evaluate(toast), { text: "Couldn't save computer name: disk full", error: 'true' });
    await statusReadAfter(page, await setStatus(page, { computer_name: 'Kitchen' }));
    assert.equal(await page.inputValue('#computer-name'), 'Den Mac');

    await page.evaluate(() => {
      window.__bridge.replies.set_computer_name = { ok: null };
    });
    await page.fill('#computer-name', 'Den');
    await page.click('#general-title');
    await until(page, () => document.getElementById('feedback').textContent === 'Computer name saved');
    await statusReadAfter(page, await setStatus(page, { computer_name: 'Kitchen' }));
    assert.equal(await page.inputValue('#computer-name'), 'Kitchen');
  });

  test('Enter on the text of a failed save tries it again, once', async () => {
    const replies = { ...healthyReplies(), set_computer_name: { error: 'agent not started' } };
    const { page } = await suite.open({ replies });
    await page.fill('#computer-name', 'Den Mac');
    await page.keyboard.press('Enter');
    await until(page, () => document.getElementById('feedback').dataset.error === 'true');
    await until(page, () => !document.getElementById('computer-name').disabled);

    await page.evaluate(() => {
      window.__bridge.replies.set_computer_name = { ok: null };
    });
    await page.focus('#computer-name');
    await page.keyboard.press('Enter');
    await until(page, () => document.getElementById('feedback').textContent === 'Computer name saved');
    await page.focus('#computer-name');
    await page.keyboard.press('Enter');
    await page.clock.runFor(100);
    assert.deepEqual(await argsOf(page, 'set_computer_name'), [{ name: 'Den Mac' }, { name: 'Den Mac' }]);
  });

  // The dialog takes the focus from the field; that is no commit. The edit goes on when it closes.
  // saved: the name sent, or null when nothing is (as when the same keys are pressed without a dialog).
  const afterDialog = [
    { name: 'typing on and pressing Enter saves the whole name', keys: ['d', 'i', 'o', 'Enter'], saved: 'Studio Mac Studio' },
    { name: 'leaving without typing saves the text as it stands', keys: ['Enter'], saved: 'Studio Mac Stu' },
    {
      name: 'deleting the typed text back to the name and pressing Enter sends nothing',
      keys: ['Backspace', 'Backspace', 'Backspace', 'Backspace', 'Enter'],
      saved: null,
    },
  ];
  for (const { name, keys, saved } of afterDialog) {
    test(`a pairing request arriving mid-edit saves nothing; after it the field has the focus and ${name}`, async () => {
      const replies = { ...healthyReplies(), set_computer_name: { ok: null } };
      const { page } = await suite.open({ replies });
      await page.focus('#computer-name');
      await page.keyboard.press('End');
      await page.keyboard.type(' Stu');
      await page.evaluate((pending) => {
        window.__bridge.replies.get_pending_pairing = { ok: pending };
        window.__bridge.emit('agent://event', {});
      }, PENDING);
      await until(page, () => document.activeElement.id === 'pairing-title');
      await until(page, () => window.__bridge.count('get_status') === 2);
      await page.clock.runFor(1000);
      assert.equal(await calls(page, 'set_computer_name'), 0);
      assert.equal(await page.evaluate(toast), null);
      assert.equal(await page.inputValue('#computer-name'), 'Studio Mac Stu');

      await page.evaluate(() => {
        window.__bridge.replies.get_pending_pairing = { ok: null };
      });
      await page.clock.runFor(1000);
      await until(page, () => !document.getElementById('pairing-dialog').open);
      await until(page, () => document.activeElement.id === 'computer-name');
      assert.equal(await page.inputValue('#computer-name'), 'Studio Mac Stu');
      assert.equal(await calls(page, 'set_computer_name'), 0);

      for (const key of keys) await page.keyboard.press(key);
      if (saved !== null) {
        await until(page, () => document.getElementById('feedback').textContent === 'Computer name saved');
        assert.deepEqual(await argsOf(page, 'set_computer_name'), [{ name: saved }]);
        return;
      }
      await until(page, () => document.activeElement.id !== 'computer-name');
      await page.clock.runFor(100);
      assert.equal(await calls(page, 'set_computer_name'), 0);
      assert.equal(await page.evaluate(toast), null);
      // The edit is over: the next status shows the computer's name in the field.
      await statusReadAfter(page, await setStatus(page, { computer_name: 'Kitchen' }));
      assert.equal(await page.inputValue('#computer-name'), 'Kitchen');
    });
  }
});

describe('switches', () => {
  const autostart = { id: 'autostart', command: 'set_autostart', key: 'autostart', refreshes: false };
  const bluetooth = { id: 'bluetooth-enabled', command: 'set_bluetooth_enabled', key: 'bluetooth_enabled', refreshes: true };
  const cases = [
    { name: 'autostart saved', ...autostart, reply: { ok: null }, checked: true, toast: { text: 'Startup preference saved', error: 'false' } },
    {
      name: 'autostart refused',
      ...autostart,
      reply: { error: 'login item refused' },
      checked: false,
      toast: { text: "Couldn't save startup preference: login item refused", error: 'true' },
    },
    { name: 'Bluetooth switched on', ...bluetooth, reply: { ok: null }, checked: true, toast: null },
    {
      name: 'Bluetooth refused',
      ...bluetooth,
      reply: { error: 'Bluetooth is off or unavailable on this PC' },
      checked: false,
      toast: { text: 'Bluetooth unavailable: Bluetooth is off or unavailable on this PC', error: 'true' },
    },
  ];
  for (const c of cases) {
    test(`${c.name}: the switch, its toast and whether a refresh follows`, async () => {
      const replies = { ...healthyReplies(), [c.command]: { hold: true } };
      const { page } = await suite.open({ replies });
      await page.click(`#${c.id}`);
      await until(page, (command) => window.__bridge.heldCount(command) === 1, c.command);
      // While the command runs, a status read neither moves nor enables the switch.
      await statusReadAfter(page, await setStatus(page, {}));
      assert.deepEqual(await page.evaluate((id) => [document.getElementById(id).checked, document.getElementById(id).disabled], c.id), [true, true]);

      // What the agent reports from then on.
      await page.evaluate(({ command, reply, key, checked }) => {
        window.__bridge.replies.get_status.ok[key] = checked;
        window.__bridge.release(command, reply);
      }, c);
      await until(page, (id) => !document.getElementById(id).disabled, c.id);
      await page.clock.runFor(100);
      assert.equal(await page.evaluate((id) => document.getElementById(id).checked, c.id), c.checked);
      assert.deepEqual(await page.evaluate(toast), c.toast);
      assert.deepEqual(await argsOf(page, c.command), [{ enabled: true }]);
      if (c.refreshes) await until(page, () => window.__bridge.count('get_status') === 3);
      else assert.equal(await calls(page, 'get_status'), 2);
    });
  }

  const lines = [
    { status: { bluetooth_enabled: false, bluetooth_error: null }, line: '' },
    { status: { bluetooth_enabled: true, bluetooth_error: null }, line: 'Bluetooth connection ready.' },
    { status: { bluetooth_enabled: true, bluetooth_error: '' }, line: 'Bluetooth connection ready.' },
    { status: { bluetooth_enabled: false, bluetooth_error: 'radio off' }, line: 'Bluetooth unavailable: radio off' },
  ];
  test('the Bluetooth status line', async () => {
    const { page } = await suite.open();
    for (const { status, line } of lines) {
      await statusReadAfter(page, await setStatus(page, status));
      const shown = await page.evaluate(() => ({
        line: document.getElementById('bluetooth-status').textContent,
        checked: document.getElementById('bluetooth-enabled').checked,
      }));
      assert.deepEqual(shown, { line, checked: status.bluetooth_enabled }, JSON.stringify(status));
    }
  });
});

describe('permission rows', () => {
  test('each row is shown with its status, or hidden where the platform has no such permission', async () => {
    const cases = [
      { granted: false, shown: true, text: 'Permission required.' },
      { granted: true, shown: true, text: 'Permission granted.' },
      { granted: null, shown: false },
      { granted: undefined, shown: false },
    ];
    const { page } = await suite.open();
    for (const c of cases) {
      for (const [key, row, status] of [
        ['accessibility_granted', 'accessibility-row', 'accessibility-status'],
        ['music_automation_granted', 'music-automation-row', 'music-automation-status'],
      ]) {
        await statusReadAfter(page, await setStatus(page, { [key]: c.granted }));
        const shown = await page.evaluate(([row, status]) => {
          const element = document.getElementById(row);
          return { shown: element.getClientRects().length > 0, text: document.getElementById(status).textContent };
        }, [row, status]);
        assert.equal(shown.shown, c.shown, `${key} ${c.granted}`);
        if (c.shown) assert.equal(shown.text, c.text, `${key} ${c.granted}`);
      }
    }
  });

  test('the buttons: a refused pane shows the error; the Music request reads the status again', async () => {
    const replies = {
      ...healthyReplies(),
      open_accessibility_settings: { error: 'no opener' },
      request_music_automation: { ok: null },
    };
    const { page } = await suite.open({ replies });
    await page.click('#accessibility-settings');
    await until(page, () => !document.getElementById('feedback').hidden);
    assert.deepEqual(await page.evaluate(toast), { text: 'no opener', error: 'true' });

    await page.evaluate(() => {
      window.__bridge.replies.get_status.ok.music_automation_granted = true;
    });
    await page.click('#music-automation-settings');
    await until(page, () => document.getElementById('music-automation-status').textContent === 'Permission granted.');
    assert.deepEqual(
      [await calls(page, 'get_status'), await calls(page, 'list_paired'), await calls(page, 'request_music_automation')],
      [2, 1, 1],
    );
  });
});

describe('update row', () => {
  const cases = [
    { update: { state: 'idle' }, status: 'Checking automatically in the background.', label: 'Check for Updates', disabled: false },
    { update: { state: 'checking' }, status: 'Checking for updates…', label: 'Checking…', disabled: true },
    { update: { state: 'downloading' }, status: 'Downloading update…', label: 'Checking…', disabled: true },
    { update: { state: 'up_to_date' }, status: "You're on the latest version.", label: 'Check for Updates', disabled: false },
    { update: { state: 'ready', version: '1.2.0', notes: null }, status: 'Version 1.2.0 is ready to install.', label: 'Restart & Update', disabled: false },
    { update: { state: 'ready' }, status: 'Version  is ready to install.', label: 'Restart & Update', disabled: false },
    { update: { state: 'error', message: 'bad signature' }, status: "Couldn't check for updates: bad signature", label: 'Check for Updates', disabled: false },
    { update: { state: 'error' }, status: "Couldn't check for updates: unknown error", label: 'Check for Updates', disabled: false },
    { update: { state: 'paused' }, status: 'Checking automatically in the background.', label: 'Check for Updates', disabled: false },
  ];
  test('the status line, label and button for each update state', async () => {
    const { page } = await suite.open();
    for (const c of cases) {
      await statusReadAfter(page, await setStatus(page, { update: c.update }));
      const shown = await page.evaluate(() => ({
        status: document.getElementById('update-status').textContent,
        label: document.getElementById('update-action').textContent,
        disabled: document.getElementById('update-action').disabled,
      }));
      assert.deepEqual(shown, { status: c.status, label: c.label, disabled: c.disabled }, JSON.stringify(c.update));
    }
  });

  const actions = [
    { state: { state: 'ready', version: '1.2.0', notes: null }, command: 'restart_to_update' },
    { state: { state: 'up_to_date' }, command: 'check_for_update' },
  ];
  for (const { state, command } of actions) {
    test(`the button in state ${state.state} calls ${command} once; a failure shows its error`, async () => {
      const replies = { ...healthyReplies({ update: state }), [command]: { hold: true } };
      const { page } = await suite.open({ replies });
      await page.click('#update-action');
      await until(page, (command) => window.__bridge.heldCount(command) === 1, command);
      assert.equal(await page.evaluate(() => document.getElementById('update-action').disabled), true);
      await page.evaluate(() => document.getElementById('update-action').click());
      await page.evaluate((command) => window.__bridge.release(command, { error: 'offline' }), command);
      await until(page, () => !document.getElementById('feedback').hidden);
      assert.deepEqual(await page.evaluate(toast), { text: "Couldn't check for updates: offline", error: 'true' });
      await until(page, () => window.__bridge.count('get_status') === 2);
      assert.equal(await page.evaluate(() => document.getElementById('update-action').disabled), false);
      assert.equal(await calls(page, command), 1);
    });
  }
});

describe('focus', () => {
  // A control is disabled while its command runs, which takes the keyboard focus from it; the focus
  // comes back to it when the command has ended.
  const signedIn = { account: { provider: 'google', display_name: 'Ada' } };
  const phone = { device_id: 'c0ffee-00beef', name: 'Pixel 8', platform: 'android', last_seen: null };
  const cases = [
    { selector: '#autostart', key: 'Space', command: 'set_autostart', reply: { ok: null } },
    { selector: '#bluetooth-enabled', key: 'Space', command: 'set_bluetooth_enabled', reply: { error: 'radio off' } },
    { selector: '#ui-language', key: 'ArrowDown', command: 'set_ui_language', reply: { ok: null } },
    { selector: '#update-action', key: 'Enter', command: 'check_for_update', reply: { ok: null } },
    // A check that outlasts a refresh: the download it found keeps the button disabled after the
    // command, until the status says the update is ready.
    {
      selector: '#update-action',
      key: 'Enter',
      command: 'check_for_update',
      reply: { ok: null },
      when: ', after a refresh showed the download it found',
      whileHeld: { status: { update: { state: 'downloading' } }, updateLine: 'Downloading update…' },
      afterwards: { update: { state: 'ready', version: '1.2.0' } },
    },
    { selector: '#accessibility-settings', key: 'Enter', command: 'open_accessibility_settings', reply: { ok: null } },
    { selector: '#music-automation-settings', key: 'Enter', command: 'request_music_automation', reply: { ok: null } },
    { selector: '#logout', key: 'Enter', command: 'logout', reply: { error: 'offline' }, status: signedIn },
    { selector: '.device-row .button', key: 'Enter', command: 'remove_paired', reply: { error: 'agent not started' }, phones: [phone] },
    { selector: '#download-open', key: 'Enter', command: 'plugin:opener|open_url', reply: { ok: null }, dialog: '#download-android' },
    { selector: '#pairing-allow', key: 'Enter', command: 'decide_pairing', reply: { error: 'Phone disconnected' }, pending: PENDING },
  ];
  for (const c of cases) {
    test(`${c.selector} has the focus again once ${c.command} has ended${c.when ?? ''}`, async () => {
      const replies = {
        ...healthyReplies(c.status),
        [c.command]: { hold: true },
        list_paired: { ok: c.phones ?? [] },
        get_pending_pairing: { ok: c.pending ?? null },
      };
      const { page } = await suite.open({ replies });
      if (c.dialog) await page.click(c.dialog);
      if (c.pending) await page.clock.runFor(610); // the buttons' guard after a new request
      await page.focus(c.selector);
      await page.keyboard.press(c.key);
      await until(page, (command) => window.__bridge.heldCount(command) === 1, c.command);
      assert.equal(await page.evaluate((selector) => document.querySelector(selector).disabled, c.selector), true);
      // The browser moves the focus off a disabled control at its next rendering step.
      await until(page, (selector) => document.activeElement !== document.querySelector(selector), c.selector);
      if (c.whileHeld) {
        await setStatus(page, c.whileHeld.status);
        await until(page, (line) => document.getElementById('update-status').textContent === line, c.whileHeld.updateLine);
      }
      if (c.afterwards) await page.evaluate((changes) => Object.assign(window.__bridge.replies.get_status.ok, changes), c.afterwards);
      await page.evaluate(({ command, reply }) => window.__bridge.release(command, reply), c);
      await until(page, (selector) => !document.querySelector(selector).disabled, c.selector);
      assert.equal(await page.evaluate((selector) => document.activeElement === document.querySelector(selector), c.selector), true);
    });
  }
});

describe('focus on the update button', () => {
  // A check asked for while another runs is answered at once; the status then shows that run and
  // disables the button until it ends.
  test('the focus comes back to it once a check that the status shows running has ended', async () => {
    const replies = { ...healthyReplies(), check_for_update: { ok: null } };
    const { page } = await suite.open({ replies });
    await page.evaluate(() => Object.assign(window.__bridge.replies.get_status.ok, { update: { state: 'checking' } }));
    await page.focus('#update-action');
    await page.keyboard.press('Enter');
    await until(page, () => document.getElementById('update-status').textContent === 'Checking for updates…');
    await until(page, () => document.activeElement !== document.getElementById('update-action'));
    await statusReadAfter(page, await setStatus(page, { update: { state: 'up_to_date' } }));
    await until(page, () => !document.getElementById('update-action').disabled);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'update-action');
  });
});

describe('focus in place of a control that is gone or waits', () => {
  // Where the keyboard focus is: a remove button by its device, else the element's id.
  const focused = () => {
    const element = document.activeElement;
    if (element?.dataset.deviceId) return `remove ${element.dataset.deviceId}`;
    return element?.id || element?.tagName;
  };
  const signedIn = { account: { provider: 'google', display_name: 'Ada' } };
  const phone = (id) => ({ device_id: id, name: `Phone ${id}`, platform: 'android', last_seen: null });
  const remove = (id) => `.device-row button[data-device-id="${id}"]`;
  const signInReplies = { poll_login: { ok: false }, cancel_login: { ok: null } };

  // press: the control pressed with Enter while command is held; status and list: what the agent
  // reports from then on; moveTo: where the user takes the focus meanwhile.
  const cases = [
    { name: 'Sign out: the sign-in button', start: signedIn, press: '#logout', command: 'logout', status: { account: null }, expected: 'login-google' },
    { name: 'Sign in: Continue as guest while the sign-in waits', press: '#login-google', command: 'begin_login', expected: 'cancel-login' },
    {
      name: 'Sign in, with the focus taken elsewhere meanwhile: where it was taken',
      press: '#login-apple',
      command: 'begin_login',
      moveTo: '#autostart',
      expected: 'autostart',
    },
    { name: 'Remove: the next row`s Remove', phones: ['a', 'b', 'c'], press: remove('b'), command: 'remove_paired', list: ['a', 'c'], expected: 'remove c' },
    { name: 'Remove of the last row: the previous row`s Remove', phones: ['a', 'b'], press: remove('b'), command: 'remove_paired', list: ['a'], expected: 'remove a' },
    { name: 'Remove of the only row: the section heading', phones: ['a'], press: remove('a'), command: 'remove_paired', list: [], expected: 'devices-title' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const replies = {
        ...healthyReplies(c.start),
        ...signInReplies,
        [c.command]: { hold: true },
        list_paired: { ok: (c.phones ?? []).map(phone) },
      };
      const { page } = await suite.open({ replies });
      await page.focus(c.press);
      await page.keyboard.press('Enter');
      await until(page, (command) => window.__bridge.heldCount(command) === 1, c.command);
      await until(page, (selector) => document.activeElement !== document.querySelector(selector), c.press);
      if (c.moveTo) await page.focus(c.moveTo);
      await page.evaluate(({ command, status, list }) => {
        if (status) Object.assign(window.__bridge.replies.get_status.ok, status);
        if (list) window.__bridge.replies.list_paired = { ok: list.map((id) => ({ device_id: id, name: `Phone ${id}`, platform: 'android', last_seen: null })) };
        window.__bridge.release(command, { ok: null });
      }, c);
      await until(page, () => !document.getElementById('feedback').hidden || window.__bridge.count('get_status') > 2);
      assert.equal(await untilEqual(page, focused, undefined, c.expected), c.expected);
    });
  }

  // After a sign-in was started from the keyboard and Continue as guest holds the focus: where the
  // focus goes when the sign-in ends.
  const endings = [
    { name: 'cancelled: back to the sign-in button', press: '#login-google', cancel: true, expected: 'login-google' },
    { name: 'failed: back to the sign-in button', press: '#login-apple', poll: { error: 'Sign-in expired.' }, expected: 'login-apple' },
    { name: 'completed: the sign-out button in its place', press: '#login-google', poll: { ok: true }, status: signedIn, expected: 'logout' },
  ];
  for (const c of endings) {
    test(`a sign-in ${c.name}`, async () => {
      const { page } = await suite.open({ replies: { ...healthyReplies(), ...signInReplies, begin_login: { ok: null } } });
      await page.focus(c.press);
      await page.keyboard.press('Enter');
      assert.equal(await untilEqual(page, focused, undefined, 'cancel-login'), 'cancel-login');
      await page.evaluate(({ poll, status }) => {
        if (poll) window.__bridge.replies.poll_login = poll;
        if (status) Object.assign(window.__bridge.replies.get_status.ok, status);
      }, c);
      if (c.cancel) await page.keyboard.press('Enter');
      else await page.clock.runFor(2000);
      assert.equal(await untilEqual(page, focused, undefined, c.expected), c.expected);
    });
  }
});
