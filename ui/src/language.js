// The page language: which table is in force, the stored preference and the language selector.
import { errorText, invoke } from './bridge.js';
import { around, byId, keepFocus, outside } from './dom.js';
import { applyTexts, formatText, lookupText, resolveLanguage } from './i18n.js';
import { showToast } from './layout.js';
import { LANGUAGES, languageOf } from './texts/index.js';

let pageLanguage = null;
let table = LANGUAGES[0].table;
let storedPreference = null;
let changeInFlight = false;
// What the sections run after the marked elements took the new language's texts: each redoes the
// texts it made from its own state and forgets what it must build again.
const languageListeners = [];

export function onLanguageChange(listener) {
  languageListeners.push(listener);
}

export const text = (key) => lookupText(table, key);
export const textWith = (key, argument) => formatText(table, key, argument);
// A text with one text from outside inside it (an error's), isolated in its own direction.
export const textAround = (key, outsideText) => around((standIn) => textWith(key, standIn), outsideText);

function rebuildSelector() {
  const select = byId('ui-language');
  const hadOptions = select.options.length > 0;
  const value = select.value;
  const system = document.createElement('option');
  system.value = '';
  system.textContent = text('general.systemDefault');
  const options = [system];
  for (const language of LANGUAGES) {
    const option = document.createElement('option');
    option.value = language.code;
    option.textContent = language.label;
    options.push(option);
  }
  select.replaceChildren(...options);
  select.value = hadOptions ? value : (storedPreference ?? '');
}

// preference: a code, anything else the user or agent stored, or null for the system language.
export function applyLanguage(preference) {
  const code = resolveLanguage(preference, navigator.language);
  if (code === pageLanguage && byId('ui-language').options.length > 0) return;
  const language = languageOf(code);
  pageLanguage = code;
  table = language.table;
  document.documentElement.lang = language.lang;
  document.documentElement.dir = code === 'ar' ? 'rtl' : 'ltr';
  applyTexts(table);
  rebuildSelector();
  for (const listener of languageListeners) listener();
}

// The status step's language part: left alone while the user's own change is in flight.
export function renderLanguage(status) {
  if (changeInFlight) return;
  storedPreference = status.ui_language ?? null;
  applyLanguage(storedPreference);
  const select = byId('ui-language');
  select.value = storedPreference ?? '';
  select.disabled = false;
}

export function installLanguageSelector(refresh) {
  const select = byId('ui-language');
  select.addEventListener('change', async () => {
    const value = select.value;
    const language = value === '' ? null : value;
    changeInFlight = true;
    const restoreFocus = keepFocus(select);
    select.disabled = true;
    try {
      await invoke('set_ui_language', { language });
      storedPreference = language;
      applyLanguage(language);
      select.value = value;
    } catch (error) {
      select.value = storedPreference ?? '';
      showToast(outside(errorText(error)), true);
    } finally {
      changeInFlight = false;
      select.disabled = false;
      restoreFocus();
      refresh();
    }
  });
}
