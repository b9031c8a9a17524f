// The text tables checked against the English one, and the lookup and language resolution.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { describe, test } from 'node:test';
import { formatText, lookupText, resolveLanguage } from '../src/i18n.js';
import { LANGUAGES, languageOf } from '../src/texts/index.js';

const english = languageOf('en').table;
const ARGUMENT = '\u2063ARG\u2063';
const MARKUP = /<\/?[a-z][^>]*>/gi;
// Names that every table carries, longer names before the shorter ones they contain. Most stay as
// they are; a few are shown under the name the user finds on a system in that language (Music is
// the Mac's own app, which localized systems show translated; macOS has no Bengali interface).
const FIXED_NAMES = [
  'Corvalin', 'Google Play', 'App Store', 'Google', 'Apple', 'Chrome', 'YouTube Music', 'YouTube',
  'Amazon Music', 'Music', 'Windows', 'Mac', 'Android', 'iOS', 'Wi-Fi', 'Ethernet', 'Bluetooth',
];
const LOCAL_NAMES = {
  Music: {
    es: 'Música', pt: 'Música', de: 'Musik', ja: 'ミュージック', ko: '음악', fr: 'Musique', zh: '音乐',
    hi: 'संगीत', id: 'Musik', ar: 'الموسيقى', it: 'Musica', ru: 'Музык', tr: 'Müzik', th: 'เพลง',
    vi: 'Nhạc', pl: 'Muzyka',
  },
  'Wi-Fi': { de: 'WLAN' },
  Bluetooth: { zh: '蓝牙' },
};
const nameIn = (code, name) => LOCAL_NAMES[name]?.[code] ?? name;

// The fixed names a text holds: each name once found is blanked, so "Amazon Music" is not also "Music".
function fixedNamesOf(text) {
  const found = [];
  let rest = text;
  for (const name of FIXED_NAMES) {
    if (!rest.includes(name)) continue;
    found.push(name);
    rest = rest.replaceAll(name, '\u2060');
  }
  return found;
}
// Languages whose sentences need no space on both sides of an inserted name: Chinese sets none
// around a Latin word, Korean attaches its particle to the name. The rest, Japanese included, space it.
const UNSPACED = new Set(['ko', 'zh']);
// Words a language's own software does not use for the thing meant.
const AVOIDED = { de: [/telefon/i] }; // the capitals of an eyebrow too
const PLURAL_QUEUE = new Set(['en', 'es', 'pt', 'de', 'fr']);

const entries = (table) =>
  Object.entries(table).flatMap(([group, names]) => Object.entries(names).map(([name, value]) => [`${group}.${name}`, value]));
// The shown text of an entry, with the argument marker where an argument goes.
const shown = (value) => (typeof value === 'function' ? value(ARGUMENT) : value);
const markupOf = (text) => text.match(MARKUP) ?? [];

describe('text tables', () => {
  const englishEntries = entries(english);

  test('English holds the 130 keys in 15 groups', () => {
    assert.equal(englishEntries.length, 130);
    assert.deepEqual(Object.keys(english), [
      'meta', 'startup', 'nav', 'toolbar', 'general', 'account', 'musicAutomation', 'accessibility',
      'connection', 'mobileDownload', 'devices', 'about', 'update', 'pairing', 'feedback',
    ]);
  });

  for (const { code, table } of LANGUAGES) {
    test(`${code}: same keys, arguments, markup and fixed names as English`, () => {
      const own = entries(table);
      assert.deepEqual(own.map(([key]) => key), englishEntries.map(([key]) => key), 'keys and their order');
      for (const [index, [key, value]] of own.entries()) {
        const reference = englishEntries[index][1];
        assert.equal(typeof value, typeof reference, `${key}: argument or plain`);
        const text = shown(value);
        const referenceText = shown(reference);
        assert.ok(text.replace(ARGUMENT, '').trim().length > 0, `${key}: empty`);
        if (typeof value === 'function') {
          assert.equal(text.split(ARGUMENT).length - 1, 1, `${key}: argument shown once`);
        }
        assert.deepEqual(markupOf(text), markupOf(referenceText), `${key}: markup`);
        assert.equal(text.replace(MARKUP, '').includes('<'), false, `${key}: stray angle bracket`);
        for (const name of fixedNamesOf(referenceText)) {
          assert.ok(text.includes(nameIn(code, name)), `${key}: names ${nameIn(code, name)}`);
        }
      }
    });

    test(`${code}: texts that hold in every table`, () => {
      assert.equal(table.mobileDownload.android, 'Android · Google Play');
      assert.equal(table.mobileDownload.ios, 'iOS · App Store');
      assert.ok(table.devices.identifier('00BEEF').endsWith('…00BEEF'), 'identifier ends with …id');
      if (!UNSPACED.has(code)) {
        assert.match(table.connection.alsoSelectBefore, /\s$/, 'space before the name');
        assert.match(table.connection.alsoSelectAfter, /^\s/, 'space after the name');
      }
      for (const [key, value] of entries(table)) {
        const text = shown(value);
        // An ellipsis that closes a text after a space stays on its line with the word before it.
        assert.doesNotMatch(text, / …(?:\s|$)/, `${key}: breakable space before …`);
        for (const word of AVOIDED[code] ?? []) assert.doesNotMatch(text, word, `${key}: ${word.source}`);
      }
      const [one, two, zero] = [1, 2, 0].map((count) => table.pairing.queue(count));
      assert.ok(one.includes('1') && two.includes('2') && zero.includes('0'), 'the count is shown');
      const sameWording = one.replace('1', '#') === two.replace('2', '#');
      assert.equal(sameWording, !PLURAL_QUEUE.has(code), 'one wording for 1, another for other counts');
      assert.equal(two.replace('2', '#'), zero.replace('0', '#'), '0 and 2 share a wording');
    });
  }

  test('relative times agree with their number where the language counts', () => {
    const cases = [
      { code: 'ar', key: 'devices.daysAgo', texts: { 1: 'قبل 1 يوم', 3: 'قبل 3 أيام', 10: 'قبل 10 أيام', 11: 'قبل 11 يومًا', 100: 'قبل 100 يوم', 103: 'قبل 103 أيام' } },
      { code: 'ar', key: 'devices.hoursAgo', texts: { 2: 'قبل 2 ساعة', 5: 'قبل 5 ساعات', 23: 'قبل 23 ساعة' } },
      { code: 'de', key: 'devices.daysAgo', texts: { 1: 'vor 1 Tag', 2: 'vor 2 Tagen' } },
      { code: 'pl', key: 'devices.daysAgo', texts: { 1: '1 dzień temu', 2: '2 dni temu', 5: '5 dni temu' } },
    ];
    for (const { code, key, texts } of cases) {
      const table = languageOf(code).table;
      for (const [count, text] of Object.entries(texts)) assert.equal(formatText(table, key, Number(count)), text, `${code} ${key} ${count}`);
    }
  });

  test('a number stays on its line with its unit', () => {
    const cases = [
      { code: 'de', key: 'devices.minutesAgo', count: 5, text: 'vor\u00a05\u00a0Min.' },
      { code: 'de', key: 'devices.hoursAgo', count: 3, text: 'vor\u00a03\u00a0Std.' },
      { code: 'de', key: 'pairing.expiresIn', count: 59, text: 'Läuft in 59\u00a0s ab' },
    ];
    for (const { code, key, count, text } of cases) assert.equal(formatText(languageOf(code).table, key, count), text, `${code} ${key}`);
  });

  // Wordings a third reading mended: each said something other than what was meant.
  test('the mended meanings', () => {
    const cases = [
      { code: 'de', key: 'accessibility.body', starts: 'Aktivieren Sie Corvalin unter ' },
      { code: 'de', key: 'general.lede', starts: 'Computername und Startverhalten.' },
      { code: 'id', key: 'devices.hint', starts: 'Perangkat dalam daftar ini terhubung kembali tanpa meminta persetujuan Anda lagi.' },
      { code: 'id', key: 'musicAutomation.title', starts: 'Kontrol aplikasi Musik' },
      { code: 'id', key: 'musicAutomation.open', starts: 'Izinkan kontrol aplikasi Musik' },
      { code: 'ja', key: 'update.idle', starts: 'アップデートはバックグラウンドで自動的に確認されます。' },
      { code: 'ja', key: 'feedback.refreshFailed', starts: '設定を再読み込みできませんでした' },
    ];
    for (const { code, key, starts } of cases) {
      const [group, name] = key.split('.');
      const value = languageOf(code).table[group][name];
      assert.ok(shown(value).startsWith(starts), `${code} ${key}: ${shown(value)}`);
    }
  });

  test('the English queue wording', () => {
    const cases = [
      { count: 0, text: '0 more phones are waiting for approval. Requests are shown in order.' },
      { count: 1, text: '1 more phone is waiting for approval. Requests are shown in order.' },
      { count: 2, text: '2 more phones are waiting for approval. Requests are shown in order.' },
    ];
    for (const { count, text } of cases) assert.equal(english.pairing.queue(count), text, `count ${count}`);
  });
});

describe('markup', () => {
  // Where the markup's written-in English differs from the English table on purpose.
  const DIFFERENT = {
    'connection.bluetoothHint': 'Let nearby phones find this PC without Wi-Fi. The first Bluetooth connection needs approval here.',
    'mobileDownload.instruction': "Scan with your phone's camera to open the download page.",
    'musicAutomation.title': '',
    'musicAutomation.body': '',
    'musicAutomation.open': '',
    'accessibility.title': '',
    'accessibility.body': '',
    'accessibility.open': '',
  };

  test('the page markup carries the English texts, marked by existing keys', async () => {
    const html = await readFile(new URL('../src/index.html', import.meta.url), 'utf8');
    const marked = [
      ...[...html.matchAll(/data-i18n="([^"]+)"[^>]*>([^<]*)</g)].map(([, key, text]) => [key, text]),
      ...[...html.matchAll(/data-i18n-html="([^"]+)"[^>]*>(.*?)<\/li>/g)].map(([, key, text]) => [key, text]),
    ];
    const labels = [...html.matchAll(/data-i18n-aria="([^"]+)" aria-label="([^"]*)"/g)];
    assert.ok(marked.length > 60 && labels.length >= 8, 'markers found');
    for (const [key, text] of marked) {
      const expected = key in DIFFERENT ? DIFFERENT[key] : lookupText(english, key);
      assert.notEqual(lookupText(english, key), key, `${key} names a text`);
      assert.equal(text, expected, key);
    }
    for (const [, key, label] of labels) assert.equal(label, lookupText(english, key), key);
    assert.match(html, new RegExp(`<title>${english.meta.title}</title>`));
  });
});

describe('lookup', () => {
  const cases = [
    { key: 'nav.general', expected: 'General' },
    { key: 'nav.missing', expected: 'nav.missing' },
    { key: 'missing.title', expected: 'missing.title' },
    { key: 'nav', expected: 'nav' },
    { key: 'pairing.queue', expected: 'pairing.queue' },
    { key: 'meta.title.deeper', expected: 'meta.title.deeper' },
    { key: 'toString', expected: 'toString' },
    { key: 'nav.constructor', expected: 'nav.constructor' },
  ];
  for (const { key, expected } of cases) {
    test(`lookupText("${key}")`, () => assert.equal(lookupText(english, key), expected));
  }

  test('formatText inserts the argument and falls back to the key', () => {
    assert.equal(formatText(english, 'feedback.refreshFailed', '<b>x</b>'), 'Unable to refresh settings: <b>x</b>');
    assert.equal(formatText(english, 'devices.minutesAgo', 5), '5m ago');
    assert.equal(formatText(english, 'nav.general', 'x'), 'nav.general');
    assert.equal(formatText(english, 'nav.missing', 'x'), 'nav.missing');
  });
});

describe('language resolution', () => {
  const cases = [
    { preference: null, system: 'zh-TW', expected: 'en' },
    { preference: null, system: 'zh_hk', expected: 'en' },
    { preference: null, system: 'ZH-mo', expected: 'en' },
    { preference: null, system: 'zh-TW-x', expected: 'en' },
    { preference: null, system: 'zh-CN', expected: 'zh' },
    { preference: null, system: 'zh', expected: 'zh' },
    { preference: null, system: 'zh_SG', expected: 'zh' },
    { preference: null, system: 'zh-Hant-TW', expected: 'zh' },
    { preference: null, system: 'zh-TWN', expected: 'zh' },
    { preference: null, system: 'pt-PT', expected: 'pt' },
    { preference: null, system: 'pt-BR', expected: 'pt' },
    { preference: null, system: 'nb-NO', expected: 'en' },
    { preference: null, system: 'de_AT', expected: 'de' },
    { preference: null, system: 'DE', expected: 'de' },
    { preference: null, system: undefined, expected: 'en' },
    { preference: null, system: '', expected: 'en' },
    { preference: 'xx', system: 'de', expected: 'en' },
    { preference: 'ar', system: 'de', expected: 'ar' },
    { preference: 'bn', system: 'en-US', expected: 'bn' },
    { preference: '', system: 'de', expected: 'en' },
  ];
  for (const { preference, system, expected } of cases) {
    test(`preference ${JSON.stringify(preference)}, system ${JSON.stringify(system)} → ${expected}`, () => {
      assert.equal(resolveLanguage(preference, system), expected);
    });
  }
});
