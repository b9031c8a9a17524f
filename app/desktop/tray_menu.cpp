/*
 * Builds the tray icon with two items, routes their clicks, turns a close of the settings window
 * into a hide, and relabels the items when the language changes. create_tray_menu stores the
 * created items as managed TrayMenuItems, and relabel_tray_menu looks them up there. Until the
 * tray exists, relabelling does nothing.
 */
#include "app/desktop/tray_menu.hpp"

#include "app/desktop/run_events.hpp"
#include "app/desktop/ui_language.hpp"
#include "support/channel.hpp"
#include "support/log.hpp"

namespace corvalin::desktop {

namespace {

constexpr std::string_view log_target = "corvalin_desktop_lib";
// These ids tie the items created here to the dispatch in on_tray_menu_event, so the two must stay
// equal.
constexpr std::string_view open_settings_id = "open_settings";
constexpr std::string_view quit_id = "quit";

void report_relabel_failure(const Result<void, std::string>& changed) {
  if (!changed) log::warn(log_target, "tray menu item not relabelled", {{"error", changed.error()}});
}

}  // namespace

Result<void, std::string> create_tray_menu(shell::App& app, std::string_view language) {
  shell::TraySettings settings{
      .items = {{std::string(open_settings_id), std::string(open_settings_label(language))},
                {std::string(quit_id), std::string(quit_label(language))}},
      .icon = app.context().default_window_icon};
  auto items = app.create_tray(std::move(settings), &on_tray_menu_event);
  if (!items) return make_unexpected(std::move(items.error()));
  // Relies on the items coming back in the order they were given: index 0 is "open settings",
  // index 1 is "quit".
  app.manage(std::make_shared<TrayMenuItems>(TrayMenuItems{(*items)[0], (*items)[1]}));
  return {};
}

void on_tray_menu_event(shell::App& app, std::string_view item_id) {
  if (item_id == quit_id) app.exit(0);
  else if (item_id == open_settings_id) show_settings_window(app);
}

void on_settings_window_event(shell::App& app, const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::CloseRequested) return;
  // The window is hidden, not destroyed, so it stays created and can be shown again.
  event.prevent_close();
  app.hide_window();
}

support::Task<void> relabel_tray_menu(std::shared_ptr<shell::App> app, std::string_view language) {
  const auto items = app->state<TrayMenuItems>();
  if (!items) co_return;
  // The sender sits behind a shared_ptr because the quit item's callback captures it and sends
  // through it once.
  auto [relabelled, done] = support::oneshot<bool>();
  auto sender = std::make_shared<support::OneshotSender<bool>>(std::move(relabelled));
  // The main thread runs the two changes in this order, so the second's end is the end of both.
  app->set_menu_item_text(items->open_settings, std::string(open_settings_label(language)), &report_relabel_failure);
  app->set_menu_item_text(items->quit, std::string(quit_label(language)),
                          [sender](Result<void, std::string> changed) {
                            report_relabel_failure(changed);
                            (void)std::move(*sender).send(true);
                          });
  // Suspends until that callback has sent, so the caller resumes only after both labels were
  // applied or failed.
  auto waiting = done.recv();
  (void)co_await std::move(waiting);
}

}  // namespace corvalin::desktop
