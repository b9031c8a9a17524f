#include "app/desktop/permission_commands.hpp"

#include <memory>
#include <string>

#include "app/desktop/platform.hpp"
#include "core/media/macos/music.hpp"
#include "support/runtime.hpp"

namespace corvalin::desktop {

namespace {

// Opens `url` with the URL opener on the blocking pool (the opener waits a moment for the
// system's answer): null, or the opener's failure text.
support::Task<CommandAnswer> open_pane(std::shared_ptr<shell::UrlOpener> opener, std::string url) {
  if (!opener) co_return make_unexpected(std::string("no URL opener"));
  auto opening = support::spawn_blocking([opener, url = std::move(url)] { return opener->open_url(url); });
  auto opened = co_await std::move(opening);
  if (!opened) co_return make_unexpected(std::move(opened.error().reason));
  if (!*opened) co_return make_unexpected(std::move(opened->error()));
  co_return nullptr;
}

support::Task<CommandAnswer> request_music_automation(CommandCall call) {
  auto platform = call.managed<DesktopPlatform>();
  if (!platform) co_return make_unexpected(platform.error());
  // The query may wait for the user's answer to the system's prompt: never on a runtime worker.
  auto asking = support::spawn_blocking([events = (*platform)->apple_events] {
    return media::macos::music_automation_permission(*events, /*ask_user=*/true);
  });
  auto status = co_await std::move(asking);
  if (!status) co_return make_unexpected(std::move(status.error().reason));
  if (*status == 0) co_return nullptr;
  // Declined now or before, or the query failed: the pane where the user can grant it.
  auto opening = open_pane(call.app->url_opener(), std::string(automation_settings_url));
  co_return co_await std::move(opening);
}

support::Task<CommandAnswer> open_accessibility_settings(CommandCall call) {
  auto platform = call.managed<DesktopPlatform>();
  if (!platform) co_return make_unexpected(platform.error());
  (void)(*platform)->accessibility->is_process_trusted(/*prompt=*/true);  // the system prompts when not trusted
  auto opening = open_pane(call.app->url_opener(), std::string(accessibility_settings_url));
  co_return co_await std::move(opening);
}

}  // namespace

void add_permission_commands(CommandTable& table) {
  table.add("request_music_automation", &request_music_automation);
  table.add("open_accessibility_settings", &open_accessibility_settings);
}

}  // namespace corvalin::desktop
