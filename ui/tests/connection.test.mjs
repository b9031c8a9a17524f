// The sidebar's connection code and the address list: what the code decodes to (with the page's
// decoder and with zbarimg), when it is branded, when it is redrawn, the offline texts and the copy
// buttons.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { buildSymbol } from '../src/qr.js';
import ar from '../src/texts/ar.js';
import { canvasImage, pageDecoderRead, zbarRead } from './codes.mjs';
import { healthyReplies, sampleStatus, startSuite, until } from './harness.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite?.stop());

// The payload as a phone expects it, written out key by key.
const payloadOf = (status) =>
  `{"type":"corvalin_connection","version":1,"desktop_id":${JSON.stringify(status.device_id)},` +
  `"computer_name":${JSON.stringify(status.computer_name)},"addresses":${JSON.stringify(status.connection_addresses)},` +
  `"port":${status.port}}`;

// Records the side of every canvas whose pixels are read (each read is one decode); reads of the
// sides in `spoiled` come back blank, as if the decoder saw no code there.
function canvasReadSpy(spoiled) {
  const sides = [];
  window.__canvasReads = sides;
  const read = CanvasRenderingContext2D.prototype.getImageData;
  CanvasRenderingContext2D.prototype.getImageData = function (...args) {
    const image = read.apply(this, args);
    sides.push(this.canvas.width);
    if (spoiled.includes(this.canvas.width)) image.data.fill(255);
    return image;
  };
}
const canvasReads = (page) => page.evaluate(() => [...window.__canvasReads]);

const BAR = [0x08, 0x7c, 0x70];
const pixelAt = (image, x, y) => [...image.rgba.subarray(4 * (y * image.width + x), 4 * (y * image.width + x) + 3)];

// The sidebar code as both decoders read it; for a branded code (344 px, the bars in its centre) also
// its version, from where the top-left finder starts.
async function readSidebarCode(page) {
  const image = await canvasImage(page, 'sidebar-qr');
  const branded = image.width === 344 && BAR.every((value, i) => pixelAt(image, 160, 170)[i] === value);
  let version = null;
  if (branded) {
    let origin = 0;
    while (pixelAt(image, origin, origin)[0] > 128) origin++;
    version = ((image.width - 2 * origin) / 4 - 17) / 4;
  }
  return {
    hidden: image.hidden,
    width: image.width,
    shown: image.shown,
    decoded: pageDecoderRead(image),
    zbar: await zbarRead(image),
    branded,
    version,
  };
}

// A computer name that makes the sample status's payload need exactly this level-H version.
function nameForVersion(version) {
  for (let length = 0; length < 400; length++) {
    const name = 'n'.repeat(length);
    if (buildSymbol(payloadOf(sampleStatus({ computer_name: name })), 'H').version === version) return name;
  }
  throw new Error(`no name gives version ${version}`);
}

describe('payload', () => {
  test('the code holds the compact payload in its key order, read by the page decoder and by zbarimg', async () => {
    const status = { computer_name: 'Mac', connection_addresses: ['192.168.1.20', '10.0.0.5'], port: 50000 };
    const { page } = await suite.open({ replies: healthyReplies(status) });
    const code = await readSidebarCode(page);
    const expected =
      '{"type":"corvalin_connection","version":1,"desktop_id":"5d0c2a4e-3f1b-4c7e-9a55-1f2e3d4c5b6a",' +
      '"computer_name":"Mac","addresses":["192.168.1.20","10.0.0.5"],"port":50000}';
    assert.equal(code.decoded, expected);
    assert.equal(code.zbar, expected);
    assert.equal(code.hidden, false);
    assert.deepEqual(code.shown, [172, 172]);
  });

  const names = [
    { name: 'accents and a typographic apostrophe', computer_name: 'Zoë’s MacBook' },
    { name: 'CJK, Arabic and an emoji', computer_name: '東京の Mac مكتب 🎧' },
    { name: 'empty', computer_name: '' },
    { name: 'quotes and a backslash', computer_name: 'Studio "A" \\ B' },
  ];
  for (const { name, computer_name } of names) {
    test(`the computer name goes in unchanged: ${name}`, async () => {
      const status = sampleStatus({ computer_name, connection_addresses: ['192.168.1.20', '10.0.0.5'] });
      const { page } = await suite.open({ replies: healthyReplies(status) });
      const code = await readSidebarCode(page);
      assert.equal(code.decoded, payloadOf(status));
      assert.equal(code.zbar, payloadOf(status));
    });
  }
});

describe('branded code', () => {
  // By the level-H version the payload needs: 13 is branded one version up, 14 and 15 as they are,
  // every other keeps the plain level-M code (348 px).
  const cases = [
    { needs: 12, branded: null },
    { needs: 13, branded: 14 },
    { needs: 14, branded: 14 },
    { needs: 15, branded: 15 },
    { needs: 16, branded: null },
  ];
  for (const ratio of [1, 2]) {
    for (const { needs, branded } of cases) {
      test(`pixel ratio ${ratio}, a payload that needs version ${needs}: ${branded ? `branded at ${branded}` : 'plain'}`, async () => {
        const status = sampleStatus({ computer_name: nameForVersion(needs) });
        const { page } = await suite.open({ replies: healthyReplies(status), deviceScaleFactor: ratio });
        const code = await readSidebarCode(page);
        assert.equal(code.decoded, payloadOf(status));
        assert.equal(code.zbar, payloadOf(status));
        assert.deepEqual(
          { width: code.width, branded: code.branded, version: code.version, shown: code.shown },
          { width: branded ? 344 : 348, branded: branded !== null, version: branded, shown: [172, 172] },
        );
      });
    }
  }

  // Each read is one decode: the 344 px image, then 172 px and 172 × the ratio when that differs.
  const checks = [
    { ratio: 1, spoiled: [], reads: [344, 172], branded: true },
    { ratio: 2, spoiled: [], reads: [344, 172, 344], branded: true },
    { ratio: 1, spoiled: [172], reads: [344, 172], branded: false },
    { ratio: 1.5, spoiled: [258], reads: [344, 172, 258], branded: false },
  ];
  for (const { ratio, spoiled, reads, branded } of checks) {
    test(`pixel ratio ${ratio}, unreadable at ${spoiled.join(', ') || 'no size'}: ${branded ? 'branded' : 'plain'}`, async () => {
      const { page } = await suite.open({ deviceScaleFactor: ratio, initScript: [canvasReadSpy, spoiled] });
      assert.deepEqual(await canvasReads(page), reads);
      assert.equal(await page.evaluate(() => document.getElementById('sidebar-qr').width), branded ? 344 : 348);
    });
  }
});

describe('redrawing', () => {
  const get = (page, command) => page.evaluate((command) => window.__bridge.count(command), command);

  test('the periodic refresh decodes nothing while the payload and the pixel ratio stay', async () => {
    const { page } = await suite.open({ initScript: [canvasReadSpy, []] });
    assert.deepEqual(await canvasReads(page), [344, 172]);
    const statusReads = await get(page, 'get_status');
    await page.clock.runFor(5000);
    await until(page, (before) => window.__bridge.count('get_status') > before, statusReads);
    assert.deepEqual(await canvasReads(page), [344, 172]);
  });

  const changes = [
    {
      name: 'a new address',
      change: async (page) =>
        page.evaluate(() => window.__bridge.replies.get_status.ok.connection_addresses.push('10.0.0.5')),
    },
    {
      name: 'another pixel ratio',
      change: async (page, context) => {
        const session = await context.newCDPSession(page);
        await session.send('Emulation.setDeviceMetricsOverride', { width: 920, height: 740, deviceScaleFactor: 2, mobile: false });
      },
      reads: [344, 172, 344],
    },
    {
      name: 'another language',
      change: async (page) => page.evaluate(() => (window.__bridge.replies.get_status.ok.ui_language = 'de')),
    },
  ];
  for (const { name, change, reads = [344, 172] } of changes) {
    test(`${name} redraws the code at the next refresh`, async () => {
      const { page, context } = await suite.open({ initScript: [canvasReadSpy, []] });
      await page.evaluate(() => window.__canvasReads.splice(0));
      await change(page, context);
      await page.clock.runFor(5000);
      await until(page, (count) => window.__canvasReads.length >= count, reads.length);
      assert.deepEqual(await canvasReads(page), reads);
    });
  }

  test('a plain code that cannot be drawn fails the refresh and is drawn at the next one', async () => {
    // Far more than a level-M code holds.
    const replies = healthyReplies({ computer_name: 'x'.repeat(3000) });
    const { page } = await suite.open({ replies });
    const banner = () => {
      const element = document.getElementById('app-error');
      return element.hidden ? null : element.textContent;
    };
    assert.match(await page.evaluate(banner), /^Unable to refresh settings: .+/);
    assert.equal(
      await page.evaluate(() => document.getElementById('sidebar-qr-placeholder').textContent),
      'Connection information unavailable.',
    );
    await page.evaluate(() => (window.__bridge.replies.get_status.ok.computer_name = 'Studio Mac'));
    await page.clock.runFor(5000);
    await until(page, () => document.getElementById('app-error').hidden);
    assert.equal((await readSidebarCode(page)).decoded, payloadOf(sampleStatus()));
  });
});

const connectionView = () => ({
  canvasHidden: document.getElementById('sidebar-qr').hidden,
  placeholderHidden: document.getElementById('sidebar-qr-placeholder').hidden,
  placeholder: document.getElementById('sidebar-qr-placeholder').textContent,
  status: document.getElementById('qr-status').textContent,
  statusShown: getComputedStyle(document.getElementById('qr-status')).display !== 'none',
  rows: [...document.querySelectorAll('#connection-addresses .address-row')].map((row) => [
    row.querySelector('.address-label').textContent,
    row.querySelector('button').textContent,
    row.querySelector('button').getAttribute('aria-label'),
  ]),
});

describe('offline and the address list', () => {
  test('without an address the code hides behind the offline texts until an address appears', async () => {
    const { page } = await suite.open({ replies: healthyReplies({ connection_addresses: [] }) });
    assert.deepEqual(await page.evaluate(connectionView), {
      canvasHidden: true,
      placeholderHidden: false,
      placeholder: 'Connect to Wi-Fi or Ethernet to show your QR code.',
      status: 'Connect this PC to Wi-Fi or Ethernet to show a QR code.',
      statusShown: true,
      rows: [],
    });
    // The offline payload counts as rendered: a failing refresh leaves the placeholder's text alone.
    await page.evaluate(() => (window.__bridge.replies.get_status = { error: 'agent not started' }));
    await page.clock.runFor(5000);
    await until(page, () => !document.getElementById('app-error').hidden);
    assert.equal((await page.evaluate(connectionView)).placeholder, 'Connect to Wi-Fi or Ethernet to show your QR code.');

    await page.evaluate((status) => (window.__bridge.replies.get_status = { ok: status }), sampleStatus());
    await page.clock.runFor(5000);
    await until(page, () => !document.getElementById('sidebar-qr').hidden);
    const view = await page.evaluate(connectionView);
    assert.deepEqual(
      { placeholderHidden: view.placeholderHidden, status: view.status, statusShown: view.statusShown, rows: view.rows.length },
      { placeholderHidden: true, status: '', statusShown: false, rows: 1 },
    );
  });

  test('each address shows with the port and a copy button, rebuilt in a new language, left to right in Arabic', async () => {
    const { page } = await suite.open({ replies: healthyReplies({ connection_addresses: ['192.168.1.20', '10.0.0.5'] }) });
    assert.deepEqual((await page.evaluate(connectionView)).rows, [
      ['192.168.1.20:50000', 'Copy', 'Copy 192.168.1.20:50000'],
      ['10.0.0.5:50000', 'Copy', 'Copy 10.0.0.5:50000'],
    ]);
    await page.evaluate(() => {
      window.__bridge.replies.get_status.ok.ui_language = 'ar';
      window.__bridge.emit('agent://event', {});
    });
    await until(page, (copy) => document.querySelector('.address-row button').textContent === copy, ar.connection.copy);
    assert.deepEqual(
      (await page.evaluate(connectionView)).rows,
      ['192.168.1.20:50000', '10.0.0.5:50000'].map((shown) => [shown, ar.connection.copy, ar.connection.copyAria(shown)]),
    );
    const direction = () => [document.documentElement.dir, getComputedStyle(document.querySelector('.address-label')).direction];
    assert.deepEqual(await page.evaluate(direction), ['rtl', 'ltr']);
  });

  const toast = () => {
    const element = document.getElementById('feedback');
    return { hidden: element.hidden, text: element.textContent, error: element.dataset.error };
  };

  test('the second address\'s copy button puts it with the port on the clipboard', async () => {
    const { page, context } = await suite.open({ replies: healthyReplies({ connection_addresses: ['192.168.1.20', '10.0.0.5'] }) });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: suite.origin });
    await page.click('#connection summary');
    await page.click('#connection-addresses .address-row:nth-child(2) button');
    await until(page, () => !document.getElementById('feedback').hidden);
    assert.deepEqual(await page.evaluate(toast), { hidden: false, text: 'Address copied', error: 'false' });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '10.0.0.5:50000');
  });

  test('a refused clipboard shows the failure toast', async () => {
    const refuse = () => {
      Object.defineProperty(navigator, 'clipboard', {
        configurable: true,
        value: { writeText: () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError')) },
      });
    };
    const { page } = await suite.open({ initScript: [refuse, null] });
    await page.click('#connection summary');
    await page.click('#connection-addresses .address-row button');
    await until(page, () => !document.getElementById('feedback').hidden);
    assert.deepEqual(await page.evaluate(toast), {
      hidden: false,
      text: "Couldn't copy. Select the address and copy it manually.",
      error: 'true',
    });
  });
});
