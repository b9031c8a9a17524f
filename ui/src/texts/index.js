// The 18 page languages in their fixed order: code, the document's `lang`, the selector label
// (each language's own name) and its text table.
import en from './en.js';
import es from './es.js';
import pt from './pt.js';
import de from './de.js';
import ja from './ja.js';
import ko from './ko.js';
import fr from './fr.js';
import zh from './zh.js';
import hi from './hi.js';
import id from './id.js';
import ar from './ar.js';
import it from './it.js';
import ru from './ru.js';
import tr from './tr.js';
import th from './th.js';
import vi from './vi.js';
import pl from './pl.js';
import bn from './bn.js';

export const LANGUAGES = [
  { code: 'en', lang: 'en', label: 'English', table: en },
  { code: 'es', lang: 'es', label: 'Español', table: es },
  { code: 'pt', lang: 'pt-BR', label: 'Português (Brasil)', table: pt },
  { code: 'de', lang: 'de', label: 'Deutsch', table: de },
  { code: 'ja', lang: 'ja', label: '日本語', table: ja },
  { code: 'ko', lang: 'ko', label: '한국어', table: ko },
  { code: 'fr', lang: 'fr', label: 'Français', table: fr },
  { code: 'zh', lang: 'zh-CN', label: '简体中文', table: zh },
  { code: 'hi', lang: 'hi-IN', label: 'हिन्दी', table: hi },
  { code: 'id', lang: 'id-ID', label: 'Bahasa Indonesia', table: id },
  { code: 'ar', lang: 'ar', label: 'العربية', table: ar },
  { code: 'it', lang: 'it-IT', label: 'Italiano', table: it },
  { code: 'ru', lang: 'ru-RU', label: 'Русский', table: ru },
  { code: 'tr', lang: 'tr-TR', label: 'Türkçe', table: tr },
  { code: 'th', lang: 'th-TH', label: 'ไทย', table: th },
  { code: 'vi', lang: 'vi-VN', label: 'Tiếng Việt', table: vi },
  { code: 'pl', lang: 'pl-PL', label: 'Polski', table: pl },
  { code: 'bn', lang: 'bn', label: 'বাংলা', table: bn },
];

export function languageOf(code) {
  return LANGUAGES.find((language) => language.code === code) ?? LANGUAGES[0];
}
