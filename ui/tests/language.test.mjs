// The page language in the browser: each table applied, the fallbacks of the system language, the
// selector and its guard against status reads, and outside texts shown as text.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { LANGUAGES, languageOf } from '../src/texts/index.js';
import { healthyReplies, startSuite, until } from './harness.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite?.stop());

const documentState = () => ({
  title: document.title,
  lang: document.documentElement.lang,
  dir: document.documentElement.dir,
  pairStep1: document.querySelector('[data-i18n-html="connection.pairStep1"]').innerHTML,
  strong: document.querySelectorAll('[data-i18n-html="connection.pairStep1"] strong').length,
  devicesLink: document.querySelector('.nav-link[href="#devices"] [data-i18n]').textContent,
  devicesLabel: document.querySelector('.nav-link[href="#devices"]').getAttribute('aria-label'),
  selector: document.getElementById('ui-language').value,
});

const selectorState = () => ({
  value: document.getElementById('ui-language').value,
  disabled: document.getElementById('ui-language').disabled,
  lang: document.documentElement.lang,
});

describe('each language', () => {
  test('each of the 18 tables: title, lang, dir, a markup text and a label', async () => {
    const { page } = await suite.open();
    for (const { code, lang, table } of LANGUAGES) {
      await page.evaluate((code) => {
        window.__bridge.replies.get_status.ok.ui_language = code;
        window.__bridge.emit('agent://event', {});
      }, code);
      await until(page, (lang) => document.documentElement.lang === lang, lang);
      assert.deepEqual(
        await page.evaluate(documentState),
        {
          title: table.meta.title,
          lang,
          dir: code === 'ar' ? 'rtl' : 'ltr',
          pairStep1: table.connection.pairStep1,
          strong: 2,
          devicesLink: table.nav.devices,
          devicesLabel: table.nav.devices,
          selector: code,
        },
        code,
      );
    }
  });
});

describe('system language', () => {
  const cases = [
    { locale: 'zh-TW', lang: 'en' },
    { locale: 'zh-HK', lang: 'en' },
    { locale: 'zh-CN', lang: 'zh-CN' },
    { locale: 'pt-PT', lang: 'pt-BR' },
    { locale: 'nb-NO', lang: 'en' },
    { locale: 'de-AT', lang: 'de' },
  ];
  for (const { locale, lang } of cases) {
    test(`no stored preference, system ${locale}: page in ${lang}`, async () => {
      const { page } = await suite.open({ locale });
      assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
      assert.equal(await page.evaluate(() => document.getElementById('ui-language').value), '');
    });
  }

  test('a stored preference that is no code gives English, not the system language', async () => {
    const { page } = await suite.open({ locale: 'de-DE', replies: healthyReplies({ ui_language: 'xx' }) });
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  });

  test('before the first status the page is in the system language with the selector disabled', async () => {
    const replies = { ...healthyReplies(), get_status: { hold: true } };
    const { page } = await suite.open({ locale: 'fr-FR', replies, settle: false });
    await until(page, () => window.__bridge.heldCount('get_status') === 1);
    const state = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      title: document.title,
      disabled: document.getElementById('ui-language').disabled,
      first: document.getElementById('ui-language').options[0].textContent,
    }));
    assert.deepEqual(state, { lang: 'fr', title: 'Paramètres de Corvalin', disabled: true, first: 'Langue du système' });
  });
});

describe('selector', () => {
  test('options: the system default in the page language, then the 18 languages by their own names', async () => {
    const { page } = await suite.open({ replies: healthyReplies({ ui_language: 'ja' }) });
    const options = await page.evaluate(() =>
      [...document.getElementById('ui-language').options].map((option) => [option.value, option.textContent]),
    );
    assert.deepEqual(options, [
      ['', 'システムのデフォルト'],
      ...LANGUAGES.map((language) => [language.code, language.label]),
    ]);
  });

  test('choosing Arabic stores it, mirrors the page and refreshes', async () => {
    const { page } = await suite.open();
    // What the agent reports once it has stored the choice.
    await page.evaluate(() => {
      window.__bridge.replies.get_status.ok.ui_language = 'ar';
    });
    await page.selectOption('#ui-language', 'ar');
    await until(page, () => document.documentElement.dir === 'rtl');
    assert.deepEqual(
      await page.evaluate(() => window.__bridge.calls.find((call) => call.command === 'set_ui_language').args),
      { language: 'ar' },
    );
    await until(page, () => window.__bridge.count('get_status') === 2);
    const layout = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      value: document.getElementById('ui-language').value,
      disabled: document.getElementById('ui-language').disabled,
      sidebarRight: document.querySelector('.sidebar').getBoundingClientRect().left > 400,
    }));
    assert.deepEqual(layout, { lang: 'ar', value: 'ar', disabled: false, sidebarRight: true });
  });

  test('the system default is sent as null', async () => {
    const { page } = await suite.open({ replies: healthyReplies({ ui_language: 'de' }) });
    await page.selectOption('#ui-language', '');
    await until(page, () => window.__bridge.count('set_ui_language') === 1);
    assert.deepEqual(
      await page.evaluate(() => window.__bridge.calls.find((call) => call.command === 'set_ui_language').args),
      { language: null },
    );
  });

  test('a failed change returns the selector to the stored preference and shows the error', async () => {
    const replies = { ...healthyReplies({ ui_language: 'de' }), set_ui_language: { error: 'failed to save language: disk full' } };
    const { page } = await suite.open({ replies });
    await page.selectOption('#ui-language', 'fr');
    await until(page, () => !document.getElementById('feedback').hidden);
    const state = await page.evaluate(() => ({
      value: document.getElementById('ui-language').value,
      lang: document.documentElement.lang,
      toast: document.getElementById('feedback').textContent,
      error: document.getElementById('feedback').dataset.error,
      disabled: document.getElementById('ui-language').disabled,
    }));
    assert.deepEqual(state, { value: 'de', lang: 'de', toast: 'failed to save language: disk full', error: 'true', disabled: false });
    await until(page, () => window.__bridge.count('get_status') === 2);
  });

  test('while a change is in flight a status read leaves the language and the selector alone', async () => {
    const replies = { ...healthyReplies({ ui_language: 'de' }), set_ui_language: { hold: true } };
    const { page } = await suite.open({ replies });
    await page.selectOption('#ui-language', 'es');
    await until(page, () => window.__bridge.heldCount('set_ui_language') === 1);
    await page.evaluate(() => {
      window.__bridge.replies.get_status.ok.ui_language = 'it';
      window.__bridge.emit('agent://event', {});
    });
    await until(page, () => window.__bridge.count('get_status') === 2);
    assert.deepEqual(await page.evaluate(selectorState), { value: 'es', disabled: true, lang: 'de' });

    await page.evaluate(() => {
      window.__bridge.replies.get_status.ok.ui_language = 'es';
      window.__bridge.release('set_ui_language', { ok: null });
    });
    await until(page, () => window.__bridge.count('get_status') === 3);
    assert.deepEqual(await page.evaluate(selectorState), { value: 'es', disabled: false, lang: 'es' });
  });

  test('a status in the language already shown changes no text and keeps the options', async () => {
    const { page } = await suite.open({ replies: healthyReplies({ ui_language: 'pl' }) });
    await page.evaluate(() => {
      window.__firstOption = document.getElementById('ui-language').options[0];
      document.querySelector('[data-i18n="general.lede"]').textContent = 'marker';
      window.__bridge.replies.get_status.ok.ui_language = 'pl-PL';
      window.__bridge.emit('agent://event', {});
    });
    await until(page, () => window.__bridge.count('get_status') === 2);
    const state = await page.evaluate(() => ({
      sameOption: window.__firstOption === document.getElementById('ui-language').options[0],
      lede: document.querySelector('[data-i18n="general.lede"]').textContent,
    }));
    assert.deepEqual(state, { sameOption: true, lede: 'marker' });
  });
});

describe('texts made from the last status', () => {
  const de = languageOf('de').table;
  // Each case readies the page, then German is chosen while the refresh that follows waits for its
  // status: what shows until then is made from the last status, in German.
  const cases = [
    {
      name: 'the network badge',
      status: {},
      shown: () => [document.getElementById('network-state').textContent, document.getElementById('network-state').dataset.available],
      expected: [de.toolbar.networkAvailable, 'true'],
    },
    {
      name: 'the update line and its button',
      status: { update: { state: 'ready', version: '1.2.0' } },
      shown: () => [document.getElementById('update-status').textContent, document.getElementById('update-action').textContent],
      expected: [de.update.ready('1.2.0'), de.update.restart],
    },
    {
      name: 'the sign-in status line',
      status: {},
      replies: { begin_login: { ok: null } },
      ready: async (page) => {
        await page.click('#login-google');
        await until(page, () => document.getElementById('login-status').textContent === 'Complete sign-in in your browser. You can keep using Corvalin while you wait.');
      },
      shown: () => [document.getElementById('login-status').textContent],
      expected: [de.account.completeInBrowser],
    },
    {
      name: 'the refresh banner',
      status: {},
      replies: { list_paired: { error: 'list failed' } },
      shown: () => [document.getElementById('app-error').textContent, document.getElementById('network-state').textContent],
      expected: [de.feedback.refreshFailed('list failed'), de.toolbar.statusUnavailable],
    },
    {
      name: 'the names in place of an empty computer name, the account and the offline code',
      status: { computer_name: '', connection_addresses: [] },
      shown: () =>
        ['sidebar-computer-name', 'qr-computer-name', 'account-name', 'account-description', 'sidebar-qr-placeholder', 'qr-status'].map(
          (id) => document.getElementById(id).textContent,
        ),
      expected: [de.nav.thisPc, de.connection.thisPc, de.account.guest, de.account.guestHint, de.connection.qrPlaceholder, de.connection.qrOffline],
    },
  ];
  for (const c of cases) {
    test(`${c.name} in the new language at once`, async () => {
      const { page } = await suite.open({ replies: { ...healthyReplies(c.status), ...c.replies } });
      await c.ready?.(page);
      await page.evaluate(() => {
        window.__bridge.replies.get_status = { hold: true };
      });
      await page.selectOption('#ui-language', 'de');
      await until(page, () => document.documentElement.lang === 'de' && window.__bridge.heldCount('get_status') === 1);
      assert.deepEqual(await page.evaluate(c.shown), c.expected);
    });
  }
});

describe('outside texts', () => {
  const markup = '<img src=x onerror=alert(1)>';
  test('a computer name and an error text with markup show as typed', async () => {
    const replies = { ...healthyReplies({ computer_name: markup }), list_paired: { error: markup } };
    const { page, dialogs } = await suite.open({ replies });
    const state = await page.evaluate(() => ({
      sidebar: document.getElementById('sidebar-computer-name').textContent,
      connection: document.getElementById('qr-computer-name').textContent,
      banner: document.getElementById('app-error').textContent,
      images: document.querySelectorAll('img').length,
    }));
    assert.deepEqual(state, {
      sidebar: markup,
      connection: markup,
      banner: `Unable to refresh settings: ${markup}`,
      images: 2,
    });
    assert.deepEqual(dialogs, []);
  });

  test('an error toast with markup shows as typed', async () => {
    const replies = { ...healthyReplies(), set_ui_language: { error: markup } };
    const { page } = await suite.open({ replies });
    await page.selectOption('#ui-language', 'fr');
    await until(page, () => !document.getElementById('feedback').hidden);
    assert.equal(await page.evaluate(() => document.getElementById('feedback').textContent), markup);
    // The one element inside is the page's own, which isolates the error's direction.
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#feedback *')].map((element) => element.tagName)), ['BDI']);
  });
});
