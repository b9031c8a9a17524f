/*
 * Checks how the desktop picks the language of its interface. A stored preference, or else the
 * system's first preferred language, is resolved to one of the supported codes. Locale names are
 * turned into language tags, and the tag is read from the environment in gettext's order. The
 * tray's labels are looked up by exact code. Each test drives one free function over a table of
 * cases, with the system language passed in as a callable or set in the process environment.
 */
#include "app/desktop/ui_language.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace corvalin::desktop {
namespace {

// Codes are lowercased and cut at the first "-" or "_", so "de-AT" and "de_AT" both give "de",
// while "nb" has no table and gives "en". For Chinese, a second part of TW, HK or MO in any case
// gives "en", while "Hant" does not count as that part. Outside Chinese a "." is not a separator,
// so "de.UTF-8" gives "en".
TEST(UiLanguage, PreferencesResolveToOneOfTheCodes) {
  struct Case {
    std::optional<std::string> preference;
    std::string system;  // the system's first preferred language
    std::string_view code;
  };
  const Case cases[] = {
      {"de", "", "de"},         {"DE", "", "de"},       {"de-AT", "", "de"},     {"de_AT", "", "de"},
      {"pt-BR", "", "pt"},      {"pt-PT", "", "pt"},    {"nb-NO", "", "en"},     {"bn", "", "bn"},
      // Chinese: Taiwan, Hong Kong and Macao have no table; the second part decides.
      {"zh-TW", "", "en"},      {"zh_hk", "", "en"},    {"ZH-mo", "", "en"},     {"zh_TW.UTF-8", "", "en"},
      {"zh", "", "zh"},         {"zh-CN", "", "zh"},    {"zh_SG", "", "zh"},     {"zh-Hant-TW", "", "zh"},
      // A "." does not end the language outside the Chinese rule.
      {"zh.CN", "", "en"},      {"de.UTF-8", "", "en"},
      // A preference, even one that is no code, is never second-guessed by the system.
      {"xx", "fr", "en"},       {"", "fr", "en"},
      {std::nullopt, "fr-CA", "fr"}, {std::nullopt, "", "en"}, {std::nullopt, "zh-HK", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preference.value_or("(none)") + " / system " + c.system);
    bool asked = false;
    // The flag shows that the system is asked only when no preference is stored. An empty or
    // unknown preference still stops the lookup and falls to "en".
    const auto system = [&] {
      asked = true;
      return c.system;
    };
    EXPECT_EQ(resolve_ui_language(c.preference, system), c.code);
    EXPECT_EQ(asked, !c.preference.has_value());
  }
}

// The encoding after "." and the modifier after "@" are dropped, and "_" becomes "-". "C", "POSIX"
// and "C.UTF-8" give an empty tag.
TEST(UiLanguage, LocaleNamesBecomeLanguageTags) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"de_AT.UTF-8@euro", "de-AT"}, {"zh_TW", "zh-TW"}, {"fr", "fr"}, {"C", ""}, {"POSIX", ""}, {"C.UTF-8", ""},
      {"sr_RS@latin", "sr-RS"},
  };
  for (const auto& [locale, tag] : cases) {
    SCOPED_TRACE(locale);
    EXPECT_EQ(language_tag_of_locale(locale), tag);
  }
}

// LANGUAGE wins first, taking its part before ":". After it come LC_ALL, LC_MESSAGES and LANG,
// where an empty or unset variable is skipped, and the chosen locale is converted as in the test
// above.
TEST(UiLanguage, TheEnvironmentNamesTheLanguageInGettextsOrder) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::string_view tag;
  };
  const Case cases[] = {
      {"de:fr", "ja_JP.UTF-8", "", "en_US.UTF-8", "de"},
      {"", "ja_JP.UTF-8", "ko_KR", "en_US", "ja-JP"},
      {nullptr, nullptr, "ko_KR.UTF-8", "en_US", "ko-KR"},
      {nullptr, "", nullptr, "pt_BR.UTF-8", "pt-BR"},
      {nullptr, nullptr, nullptr, "C", ""},
      {nullptr, nullptr, nullptr, nullptr, ""},
  };
  // A null value unsets the variable. Every case sets all four variables, so nothing is left over
  // from the case before, though the changes stay in the process afterwards.
  const auto put = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag));
    put("LANGUAGE", c.language);
    put("LC_ALL", c.lc_all);
    put("LC_MESSAGES", c.lc_messages);
    put("LANG", c.lang);
    EXPECT_EQ(environment_preferred_language(), c.tag);
  }
}

// Labels are matched by exact code only: "EN" and "de-AT" are not normalized, so they fall back to
// the English text.
TEST(UiLanguage, TrayLabelsFallBackToEnglish) {
  EXPECT_EQ(open_settings_label("de"), "Einstellungen öffnen");
  EXPECT_EQ(quit_label("de"), "Beenden");
  EXPECT_EQ(open_settings_label("bn"), "সেটিংস খুলুন");
  EXPECT_EQ(quit_label("fr"), "Quitter");
  for (std::string_view other : {"", "EN", "xx", "de-AT"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(open_settings_label(other), "Open Settings");
    EXPECT_EQ(quit_label(other), "Quit");
  }
}

}  // namespace
}  // namespace corvalin::desktop
