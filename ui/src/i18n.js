// Text lookup, the marked elements' texts and the resolution of a language preference to a code.
import { LANGUAGES } from './texts/index.js';

// A key that names nothing, a group, or an entry with an argument shows as the key itself.
export function lookupText(table, key) {
  let value = table;
  for (const part of key.split('.')) {
    if (value === null || typeof value !== 'object' || !Object.hasOwn(value, part)) return key;
    value = value[part];
  }
  return typeof value === 'string' ? value : key;
}

// A text that takes one argument; a table that lacks it shows the key.
export function formatText(table, key, argument) {
  const [group, name] = key.split('.');
  const entry = table[group]?.[name];
  return typeof entry === 'function' ? entry(argument) : key;
}

export function applyTexts(table, root = document) {
  root.title = lookupText(table, 'meta.title');
  for (const element of root.querySelectorAll('[data-i18n]')) {
    element.textContent = lookupText(table, element.dataset.i18n);
  }
  // Only the page's own tables reach innerHTML; nothing from outside is ever marked this way.
  for (const element of root.querySelectorAll('[data-i18n-html]')) {
    element.innerHTML = lookupText(table, element.dataset.i18nHtml);
  }
  for (const element of root.querySelectorAll('[data-i18n-aria]')) {
    element.setAttribute('aria-label', lookupText(table, element.dataset.i18nAria));
  }
}

const CHINESE_REGION = /^zh[-_](tw|hk|mo)(?:$|[-_])/i;

// A code, or null to follow `systemLanguage` (the web view's language); always one of the 18 codes.
export function resolveLanguage(preference, systemLanguage) {
  const candidate = preference ?? systemLanguage ?? 'en';
  if (CHINESE_REGION.test(candidate)) return 'en';
  const primary = candidate.split(/[-_]/, 1)[0].toLowerCase();
  return LANGUAGES.some((language) => language.code === primary) ? primary : 'en';
}
