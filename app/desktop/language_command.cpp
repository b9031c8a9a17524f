/*
 * Handles set_ui_language. The argument is read and checked against SUPPORTED_UI_LANGUAGES, and
 * the choice is saved into the agent's settings on the blocking pool while the call holds the
 * agent slot. Only after the slot is released is the effective code resolved and the tray
 * relabelled. The answer is null on success or one error text.
 */
#include "app/desktop/language_command.hpp"

#include <algorithm>

#include "app/desktop/platform.hpp"
#include "app/desktop/tray_menu.hpp"
#include "app/desktop/ui_language.hpp"
#include "support/runtime.hpp"

namespace corvalin::desktop {

namespace {

// The `language` argument: a text or null; anything else is the framework's argument error.
Result<std::optional<std::string>, std::string> language_argument(const shell::Invocation& invocation) {
  // A present null means following the system's language. It is caught here, before string_arg,
  // whose error becomes the answer for any other value that is not a text.
  if (invocation.args.is_object()) {
    const auto it = invocation.args.find("language");
    if (it != invocation.args.end() && it->is_null()) return std::optional<std::string>();
  }
  auto text = shell::string_arg(invocation, "language");
  if (!text) return make_unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

support::Task<CommandAnswer> set_ui_language(CommandCall call) {
  auto language = language_argument(call.invocation);
  if (!language) co_return make_unexpected(std::move(language.error()));
  // Exactly a code as the page sends it: no other case, no blanks, no region.
  if (*language && std::find(SUPPORTED_UI_LANGUAGES.begin(), SUPPORTED_UI_LANGUAGES.end(), **language) ==
                       SUPPORTED_UI_LANGUAGES.end())
    co_return make_unexpected("unsupported language: " + **language);

  {
    auto agent = co_await call.agent();
    if (!agent) co_return make_unexpected(agent.error());
    // The settings write blocks, so it runs on the blocking pool; the job captures its own copies
    // of the shared-state pointer and the language, so it needs nothing from this frame.
    auto saving = support::spawn_blocking([shared = (*agent)->shared(), language = *language] {
      return shared->save_settings([&language](config::Config& settings) { settings.ui_language = language; });
    });
    // There are two layers of failure: the outer one is the blocking job not running to its end,
    // and the inner one is the save's own error. Both get the same prefix.
    auto saved = co_await std::move(saving);
    if (!saved) co_return make_unexpected("failed to save language: " + saved.error().reason);
    if (!*saved) co_return make_unexpected("failed to save language: " + saved->error());
  }  // the agent slot released

  const auto platform = call.app->state<DesktopPlatform>();
  // The fallback passed is the managed DesktopPlatform's preferred_language, or
  // environment_preferred_language when no platform state is managed.
  const std::string_view code =
      resolve_ui_language(*language, platform ? platform->preferred_language : environment_preferred_language);
  auto relabelling = relabel_tray_menu(call.app, code);
  // The answer waits for the relabelling, so the page sees success only after the tray has been
  // relabelled.
  co_await std::move(relabelling);
  co_return nullptr;
}

}  // namespace

void add_language_command(CommandTable& table) { table.add_agent("set_ui_language", &set_ui_language); }

}  // namespace corvalin::desktop
