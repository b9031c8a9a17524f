/*
 * Works out the interface language from a stored preference or, without one, from the system's
 * preferred language, reduced to one of SUPPORTED_UI_LANGUAGES with English as the fallback. The
 * system language comes from the DesktopPlatform state if it is registered, and otherwise from the
 * POSIX locale variables, turned into a tag such as "de-DE". current_ui_language reads the
 * preference from the agent's config under the agent lock. The tray labels come from a fixed table
 * keyed by language code.
 */
#include "app/desktop/ui_language.hpp"

#include <cstdlib>

#include "app/desktop/app_state.hpp"
#include "app/desktop/platform.hpp"

namespace corvalin::desktop {

namespace {

struct TrayLabels {
  std::string_view code;
  std::string_view open_settings;
  std::string_view quit;
};

// English first; the lookups test the other 17 in this order.
constexpr std::array<TrayLabels, 18> tray_labels = {{
    {"en", "Open Settings", "Quit"},
    {"es", "Abrir ajustes", "Salir"},
    {"pt", "Abrir configurações", "Sair"},
    {"de", "Einstellungen öffnen", "Beenden"},
    {"ja", "設定を開く", "終了"},
    {"ko", "설정 열기", "종료"},
    {"fr", "Ouvrir les paramètres", "Quitter"},
    {"zh", "打开设置", "退出"},
    {"hi", "सेटिंग खोलें", "बंद करें"},
    {"id", "Buka Pengaturan", "Keluar"},
    {"ar", "فتح الإعدادات", "خروج"},
    {"it", "Apri Impostazioni", "Esci"},
    {"ru", "Открыть настройки", "Выход"},
    {"tr", "Ayarları Aç", "Çıkış"},
    {"th", "เปิดการตั้งค่า", "ออก"},
    {"vi", "Mở Cài đặt", "Thoát"},
    {"pl", "Otwórz ustawienia", "Zakończ"},
    {"bn", "সেটিংস খুলুন", "প্রস্থান"},
}};

// Linear search; an unknown code gets the English row, as does any supported code that has no row
// here.
const TrayLabels& labels_of(std::string_view code) {
  for (const auto& labels : tray_labels)
    if (labels.code == code) return labels;
  return tray_labels.front();
}

// Only `text` is folded, and only ASCII letters, so `lower` must already be lowercase: "ZH"
// against "zh" is equal.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Unset and set-but-empty both give an empty view, and callers treat the two alike.
std::string_view non_empty_variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

}  // namespace

// For example, "de_DE.UTF-8@euro" becomes "de_DE" and then "de-DE", while "C.UTF-8" cuts to "C"
// and gives the empty tag.
std::string language_tag_of_locale(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale == "C" || locale == "POSIX") return {};
  std::string tag(locale);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

std::string environment_preferred_language() {
  std::string_view language = non_empty_variable("LANGUAGE");
  // Only LANGUAGE's first entry counts: "de:en" gives "de". An empty first entry, as in ":de",
  // falls through to LC_ALL, LC_MESSAGES and LANG, in that order.
  language = language.substr(0, language.find(':'));
  if (!language.empty()) return language_tag_of_locale(language);
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (auto value = non_empty_variable(name); !value.empty()) return language_tag_of_locale(value);
  return {};
}

std::string_view resolve_ui_language(const std::optional<std::string>& preference, const PreferredLanguage& system) {
  // A preference, even an empty one, wins over the system. With neither, the candidate is empty
  // and resolves to "en".
  const std::string candidate = preference ? *preference : (system ? system() : std::string());
  const std::string_view text = candidate;

  // Chinese as written in Taiwan, Hong Kong and Macao has no table of its own.
  const std::size_t first_end = text.find_first_of("-_.");
  // For example, "zh-TW" has region "TW" and gives "en". "zh_Hant_TW" has region "Hant", so it
  // goes on and matches "zh".
  if (first_end == 2 && equals_ignoring_ascii_case(text.substr(0, 2), "zh")) {
    const std::string_view rest = text.substr(first_end + 1);
    const std::string_view region = rest.substr(0, rest.find_first_of("-_."));
    for (std::string_view traditional : {"tw", "hk", "mo"})
      if (equals_ignoring_ascii_case(region, traditional)) return "en";
  }

  // A "." does not end the language here: "zh.CN" and "de.UTF-8" are no code.
  const std::string_view language = text.substr(0, text.find_first_of("-_"));
  // The function returns the table's own view, never one into `candidate`, which dies when the
  // function returns; "PT-br" gives "pt".
  for (std::string_view code : SUPPORTED_UI_LANGUAGES)
    if (equals_ignoring_ascii_case(language, code)) return code;
  return "en";
}

support::Task<std::string_view> current_ui_language(std::shared_ptr<shell::App> app) {
  std::optional<std::string> preference;
  if (const auto state = app->state<AppState>()) {
    auto locking = state->agent.lock();
    // The preference is read only if an agent is present, and the config lock is held just for the
    // read.
    auto held = co_await std::move(locking);
    if (held.agent()) preference = held->shared()->config.lock()->ui_language;
  }
  const auto platform = app->state<DesktopPlatform>();
  // Without a registered platform, the environment variables decide.
  co_return resolve_ui_language(preference, platform ? platform->preferred_language : environment_preferred_language);
}

std::string_view open_settings_label(std::string_view code) { return labels_of(code).open_settings; }

std::string_view quit_label(std::string_view code) { return labels_of(code).quit; }

}  // namespace corvalin::desktop
