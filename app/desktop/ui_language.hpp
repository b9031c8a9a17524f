#pragma once

// The desktop's own language: the 18 interface languages, how a preference (the stored
// `ui_language`, or none) becomes one of them, and the texts the desktop shows itself (the tray's
// two labels). The settings page carries its own text tables.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/application.hpp"
#include "support/task.hpp"

namespace corvalin::desktop {

// Every interface language, in the order every lookup tests them.
inline constexpr std::array<std::string_view, 18> SUPPORTED_UI_LANGUAGES = {
    "en", "es", "pt", "de", "ja", "ko", "fr", "zh", "hi", "id", "ar", "it", "ru", "tr", "th", "vi", "pl", "bn"};

// The first of the user's preferred languages as a language tag ("de-AT"), or the empty text when
// the system names none.
using PreferredLanguage = std::function<std::string()>;

// A POSIX locale name ("de_AT.UTF-8@euro") as a language tag ("de-AT"): the codeset and the
// modifier dropped, "_" made "-"; "C" and "POSIX" name no language (the empty text).
std::string language_tag_of_locale(std::string_view locale);

// On Linux: the first entry of LANGUAGE, else LC_ALL, LC_MESSAGES, LANG (the first one set and not
// empty), as a language tag.
std::string environment_preferred_language();

// One of SUPPORTED_UI_LANGUAGES for a preference; without one, for the system's preferred
// language. Chinese for Taiwan, Hong Kong and Macao, and anything that is no code, give "en".
std::string_view resolve_ui_language(const std::optional<std::string>& preference,
                                     const PreferredLanguage& system = environment_preferred_language);

// The language for the preference stored in the running agent's settings (waits for the agent
// slot); before the agent is stored, the system's.
support::Task<std::string_view> current_ui_language(std::shared_ptr<shell::App> app);

// The tray's labels in `code`; English for any other text.
std::string_view open_settings_label(std::string_view code);
std::string_view quit_label(std::string_view code);

}  // namespace corvalin::desktop
