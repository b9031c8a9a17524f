// Layout and navigation: the toast's timing, section links, the current section, the end space,
// the window-width steps, what fits at the smallest window in each language, and reduced motion.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { LANGUAGES } from '../src/texts/index.js';
import { measureRows, measureSidebar, READABLE_TEXT_PX } from './fit.mjs';
import { healthyReplies, START_TIME, startSuite, until, untilEqual } from './harness.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite?.stop());

const toastState = () => {
  const toast = document.getElementById('feedback');
  return { hidden: toast.hidden, text: toast.textContent, error: toast.dataset.error };
};

// One paired phone, so that its row is measured too.
const withPhone = () => ({
  ...healthyReplies(),
  list_paired: {
    ok: [{ device_id: 'c0ffee-00beef', name: 'Galaxy S24 Ultra', token_hash: 'a'.repeat(64), paired_at: START_TIME, last_seen: START_TIME - 7200000, platform: 'android' }],
  },
});

describe('toast', () => {
  const cases = [
    { name: 'success', error: false, lifetime: 2500 },
    { name: 'error', error: true, lifetime: 6500 },
  ];
  for (const { name, error, lifetime } of cases) {
    test(`a ${name} toast shows for ${lifetime} ms`, async () => {
      const { page } = await suite.open({ probe: true });
      await page.evaluate((error) => window.__probe.showToast('Saved', error), error);
      assert.deepEqual(await page.evaluate(toastState), { hidden: false, text: 'Saved', error: String(error) });
      await page.clock.runFor(lifetime - 1);
      assert.equal((await page.evaluate(toastState)).hidden, false);
      await page.clock.runFor(1);
      assert.equal((await page.evaluate(toastState)).hidden, true);
    });
  }

  test('a second toast replaces the first at once and restarts the time', async () => {
    const { page } = await suite.open({ probe: true });
    await page.evaluate(() => window.__probe.showToast('first', true));
    await page.clock.runFor(6000);
    await page.evaluate(() => window.__probe.showToast('second'));
    assert.deepEqual(await page.evaluate(toastState), { hidden: false, text: 'second', error: 'false' });
    await page.clock.runFor(2499);
    assert.equal((await page.evaluate(toastState)).hidden, false);
    await page.clock.runFor(1);
    assert.equal((await page.evaluate(toastState)).hidden, true);
  });

  // Whether the toast shows in its own colour: a pixel of its padding, as the window shows it, against
  // its background colour. Under a dialog's backdrop it shows darker. (The page is inert outside an
  // open modal dialog, so hit-testing cannot tell what lies on top.)
  async function toastOnTop(page) {
    const { x, y, background } = await page.evaluate(() => {
      const toast = document.getElementById('feedback');
      const box = toast.getBoundingClientRect();
      return { x: Math.round(box.left + 4), y: Math.round(box.top + box.height / 2), background: getComputedStyle(toast).backgroundColor };
    });
    const png = await page.screenshot({ clip: { x, y, width: 1, height: 1 } });
    const shown = await page.evaluate(async (source) => {
      const image = new Image();
      image.src = source;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = 1;
      canvas.height = 1;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      const [r, g, b] = context.getImageData(0, 0, 1, 1).data;
      return `rgb(${r}, ${g}, ${b})`;
    }, `data:image/png;base64,${png.toString('base64')}`);
    return shown === background;
  }
  const request = { request_id: 'r1', device_name: 'Pixel 8', peer_ip: '192.168.1.40', expires_at: START_TIME + 60000, waiting_count: 0 };
  const order = [
    { name: 'shown while the pairing dialog is open', toastFirst: false },
    { name: 'shown before the pairing dialog opens', toastFirst: true },
  ];
  for (const { name, toastFirst } of order) {
    test(`a toast ${name} lies above the dialog and its backdrop`, async () => {
      const { page } = await suite.open({ probe: true });
      const showToast = () => page.evaluate(() => window.__probe.showToast('Computer name saved'));
      if (toastFirst) await showToast();
      await page.evaluate((request) => {
        window.__bridge.replies.get_pending_pairing = { ok: request };
        window.__bridge.emit('agent://event', {});
      }, request);
      await until(page, () => document.getElementById('pairing-dialog').open);
      if (!toastFirst) await showToast();
      assert.equal(await toastOnTop(page), true);
      // Centred over the workspace, 18 px above its bottom edge.
      const place = await page.evaluate(() => {
        const toast = document.getElementById('feedback').getBoundingClientRect();
        const workspace = document.querySelector('.workspace').getBoundingClientRect();
        return {
          centre: Math.round(Math.abs(toast.left + toast.width / 2 - (workspace.left + workspace.width / 2))),
          bottom: Math.round(workspace.bottom - toast.bottom),
        };
      });
      assert.deepEqual(place, { centre: 0, bottom: 18 });
    });
  }
});

describe('keyboard focus', () => {
  const outline = () => {
    const element = document.activeElement;
    const style = getComputedStyle(element);
    return { name: element.id || element.className || element.tagName, shown: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0 };
  };
  const place = () => [...document.querySelectorAll('*')].indexOf(document.activeElement);

  test('every element the Tab key reaches shows the focus', async () => {
    const { page } = await suite.open({ replies: withPhone() });
    const hidden = [];
    const seen = new Set();
    const places = new Set();
    for (let step = 0; step < 80; step++) {
      await page.keyboard.press('Tab');
      const at = await page.evaluate(place);
      if (places.has(at)) break;
      places.add(at);
      if (await page.evaluate(() => document.activeElement === document.body)) continue;
      const { name, shown } = await page.evaluate(outline);
      seen.add(name);
      if (!shown) hidden.push(name);
    }
    assert.ok(seen.has('settings-scroll') && seen.has('computer-name') && seen.has('update-action'), [...seen].join(' '));
    assert.deepEqual(hidden, []);
  });

  test('a section heading reached from a navigation link by the keyboard shows the focus; by the mouse it does not', async () => {
    const { page } = await suite.open();
    for (const id of ['general', 'account', 'connection', 'devices', 'about']) {
      await page.focus(`.nav-link[href="#${id}"]`);
      await page.keyboard.press('Enter');
      await until(page, (id) => document.activeElement.id === `${id}-title`, id);
      assert.deepEqual(await page.evaluate(outline), { name: `${id}-title`, shown: true }, id);
    }
    await page.click('.nav-link[href="#about"]');
    await until(page, () => document.activeElement.id === 'about-title');
    assert.deepEqual(await page.evaluate(outline), { name: 'about-title', shown: false });
  });
});

describe('hover', () => {
  test('an enabled button takes the hover background under the pointer; a disabled one and a primary one keep theirs', async () => {
    const { page } = await suite.open({ replies: healthyReplies({ login_configured: false }) });
    const background = (selector) => page.evaluate((selector) => getComputedStyle(document.querySelector(selector)).backgroundColor, selector);
    const cases = [
      { selector: '#login-google', disabled: true, changes: false },
      { selector: '#update-action', disabled: false, changes: true },
      // A primary button keeps the accent colour that its white label needs.
      { selector: '#download-open', disabled: false, changes: false, opener: '#download-android' },
    ];
    for (const { selector, disabled, changes, opener } of cases) {
      if (opener) await page.click(opener);
      await page.locator(selector).scrollIntoViewIfNeeded();
      await page.mouse.move(0, 0);
      const resting = await background(selector);
      const box = await page.locator(selector).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      assert.equal(await page.evaluate((selector) => document.querySelector(selector).disabled, selector), disabled);
      assert.equal((await background(selector)) !== resting, changes, selector);
    }
  });
});

// Where a section's top lies below the scrolling area's top, the focused element and the current link.
const navigationState = (id) => {
  const area = document.getElementById('settings-scroll');
  const section = document.getElementById(id);
  return {
    offset: Math.round(section.getBoundingClientRect().top - area.getBoundingClientRect().top - area.clientTop),
    focused: document.activeElement?.id ?? null,
    current: document.querySelector('.nav-link[aria-current="location"]')?.getAttribute('href') ?? null,
    hash: location.hash,
  };
};

describe('navigation', () => {
  const viewports = [
    { width: 920, height: 740 },
    { width: 680, height: 540 },
  ];
  for (const viewport of viewports) {
    test(`${viewport.width}×${viewport.height}: each link scrolls its section 26 px below the top`, async () => {
      const { page } = await suite.open({ viewport });
      for (const id of ['about', 'general', 'devices', 'account', 'connection']) {
        await page.click(`.nav-link[href="#${id}"]`);
        const expected = { offset: 26, focused: `${id}-title`, current: `#${id}`, hash: '' };
        assert.deepEqual(await untilEqual(page, navigationState, id, expected), expected, id);
      }
    });
  }

  test('the empty state link scrolls to the Connection section like a navigation link', async () => {
    const { page } = await suite.open();
    assert.equal(await page.evaluate(() => document.getElementById('device-count').textContent), '0');
    await page.click('#paired-empty .section-link');
    const expected = { offset: 26, focused: 'connection-title', current: '#connection', hash: '' };
    assert.deepEqual(await untilEqual(page, navigationState, 'connection', expected), expected);
  });

  test('the current section follows the scroll position; the first section when none has reached the top', async () => {
    const { page } = await suite.open();
    assert.equal(await page.evaluate(() => document.querySelector('[aria-current="location"]').getAttribute('href')), '#general');
    await page.evaluate(() => {
      const area = document.getElementById('settings-scroll');
      const devices = document.getElementById('devices');
      area.scrollTop += Math.ceil(devices.getBoundingClientRect().top - area.getBoundingClientRect().top - area.clientTop - 28);
    });
    await until(page, () => document.querySelector('[aria-current="location"]').getAttribute('href') === '#devices');
    await page.evaluate(() => {
      document.getElementById('settings-scroll').scrollTop -= 2;
    });
    await until(page, () => document.querySelector('[aria-current="location"]').getAttribute('href') === '#connection');
    assert.equal(await page.evaluate(() => document.querySelectorAll('[aria-current]').length), 1);
  });

  // The links' test shows that the last section reaches its place; the space is no larger than that needs.
  test('the end space is what the last section needs to reach the top, at least 32 px, and follows the window height', async () => {
    const { page } = await suite.open();
    const endSpace = () => {
      const area = document.getElementById('settings-scroll');
      const needed = area.clientHeight - document.getElementById('about').getBoundingClientRect().height - 26;
      return { space: parseFloat(area.style.getPropertyValue('--end-space')), needed };
    };
    const tall = await page.evaluate(endSpace);
    assert.ok(tall.space >= tall.needed && tall.space <= tall.needed + 2, `${tall.space} px for ${tall.needed} px`);
    assert.ok(tall.space > 32);
    await page.setViewportSize({ width: 920, height: 360 });
    await until(page, () => document.getElementById('settings-scroll').style.getPropertyValue('--end-space') === '32px');
  });
});

describe('measures', () => {
  const cases = [
    { viewport: { width: 920, height: 740 }, sidebar: 230, eyebrowShown: true },
    { viewport: { width: 800, height: 600 }, sidebar: 210, eyebrowShown: true },
    { viewport: { width: 680, height: 540 }, sidebar: 210, eyebrowShown: true },
    { viewport: { width: 600, height: 540 }, sidebar: 210, eyebrowShown: false },
  ];
  for (const { viewport, sidebar, eyebrowShown } of cases) {
    test(`${viewport.width} px wide: sidebar ${sidebar} px, toolbar eyebrow ${eyebrowShown ? 'shown' : 'hidden'}, rows at least 78 px with readable text`, async () => {
      const { page } = await suite.open({ viewport, replies: withPhone() });
      const shown = await page.evaluate(() => ({
        sidebar: Math.round(document.querySelector('.sidebar').getBoundingClientRect().width),
        eyebrow: getComputedStyle(document.querySelector('.toolbar .eyebrow')).display !== 'none',
        qr: getComputedStyle(document.getElementById('sidebar-qr')).width,
        rowsShown: [...document.querySelectorAll('.settings-section .row')].filter((row) => row.getClientRects().length > 0).length,
      }));
      assert.deepEqual(shown, { sidebar, eyebrow: eyebrowShown, qr: '172px', rowsShown: 10 });
      assert.deepEqual((await page.evaluate(measureRows, READABLE_TEXT_PX)).problems, []);
    });
  }

  // A script without a font shows boxes of no telling width: scripts/bootstrap installs one for each.
  const hasFont = (code) => {
    try {
      return execFileSync('fc-list', [`:lang=${code}`, 'family'], { encoding: 'utf8' }).trim() !== '';
    } catch {
      return false;
    }
  };

  test('680×540 in every language: labels on one line inside their links, readable rows, the whole sidebar', async () => {
    assert.deepEqual(LANGUAGES.map(({ code }) => code).filter((code) => !hasFont(code)), [], 'languages without a font');
    const { page } = await suite.open({ viewport: { width: 680, height: 540 }, replies: withPhone() });
    for (const { code, lang } of LANGUAGES) {
      await page.evaluate((code) => {
        window.__bridge.replies.get_status.ok.ui_language = code;
        window.__bridge.emit('agent://event', {});
      }, code);
      await until(page, (lang) => document.documentElement.lang === lang, lang);
      assert.deepEqual(await page.evaluate(measureSidebar), { wrapped: [], clipped: [], sidebarOverflow: 0 }, code);
      assert.deepEqual((await page.evaluate(measureRows, READABLE_TEXT_PX)).problems, [], code);

      // The download dialog with its code and a failure line holds its buttons without scrolling.
      await page.click('#download-android');
      await page.click('#download-open'); // the stand-in has no opener: the failure line shows
      await until(page, () => document.getElementById('download-error').textContent !== '');
      const dialogOverflow = await page.evaluate(() => {
        const dialog = document.getElementById('download-dialog');
        const overflow = dialog.scrollHeight - dialog.clientHeight;
        dialog.close();
        return overflow;
      });
      assert.equal(dialogOverflow, 0, `${code}: the download dialog scrolls`);
    }
  });

  const motion = [
    { reducedMotion: 'reduce', animation: 'none', scroll: 'auto' },
    { reducedMotion: 'no-preference', animation: 'startup-pulse', scroll: 'smooth' },
  ];
  for (const { reducedMotion, animation, scroll } of motion) {
    test(`motion preference ${reducedMotion}: overlay animation ${animation}, scrolling ${scroll}`, async () => {
      const { page } = await suite.open({ reducedMotion });
      const shown = await page.evaluate(() => ({
        animation: getComputedStyle(document.querySelector('.startup-mark')).animationName,
        scroll: getComputedStyle(document.getElementById('settings-scroll')).scrollBehavior,
      }));
      assert.deepEqual(shown, { animation, scroll });
    });
  }

  test('right to left: the sidebar border, the current-item bar and the count badge change sides', async () => {
    const { page } = await suite.open();
    const sides = () => {
      const sidebar = getComputedStyle(document.querySelector('.sidebar'));
      const link = document.querySelector('.nav-link[aria-current="location"]').getBoundingClientRect();
      const bar = getComputedStyle(document.querySelector('.nav-link[aria-current="location"]'), '::before');
      const count = document.getElementById('device-count').getBoundingClientRect();
      const devicesLink = document.querySelector('.nav-link[href="#devices"]').getBoundingClientRect();
      return {
        borderRight: sidebar.borderRightWidth,
        borderLeft: sidebar.borderLeftWidth,
        barAtLeft: bar.left === '0px',
        countAtRight: count.right > devicesLink.left + devicesLink.width / 2,
        linkWidth: link.width > 0,
      };
    };
    assert.deepEqual(await page.evaluate(sides), {
      borderRight: '1px',
      borderLeft: '0px',
      barAtLeft: true,
      countAtRight: true,
      linkWidth: true,
    });
    await page.evaluate(() => {
      window.__bridge.replies.get_status.ok.ui_language = 'ar';
      window.__bridge.emit('agent://event', {});
    });
    await until(page, () => document.documentElement.dir === 'rtl');
    assert.deepEqual(await page.evaluate(sides), {
      borderRight: '0px',
      borderLeft: '1px',
      barAtLeft: false,
      countAtRight: false,
      linkWidth: true,
    });
  });
});
