#include "app/desktop_run.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/api_base.hpp"
#include "app/control_door.hpp"
#include "app/http_client.hpp"
#include "app/logging.hpp"
#include "app/shell/application.hpp"
#include "app/shell/headless_backend.hpp"
#include "app/shell_door.hpp"
#include "support/log.hpp"
#include "app/shell/gtk/webkit_backend.hpp"

namespace corvalin::app {

namespace {

constexpr std::string_view desktop_target = "corvalin_desktop_lib";

[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// The window: GTK and WebKit on a display. Debug builds run the headless back-end instead when
// CORVALIN_SHELL_BACKEND=headless (the process tests that need no display).
std::unique_ptr<shell::WindowBackend> make_backend() {
#ifdef CORVALIN_TEST_DOOR
  if (const char* kind = std::getenv("CORVALIN_SHELL_BACKEND"); kind && std::string_view(kind) == "headless")
    return std::make_unique<shell::HeadlessBackend>();
#endif
  auto backend = shell::gtk::make_webkit_backend();
  if (!backend) stop("corvalin: " + backend.error() + " (without a display, run `corvalin serve`)");
  return std::move(*backend);
}

}  // namespace

void run_desktop() {
  // Logging is set up by the process entry before anything else (it is the same first step).
  const std::optional<std::string> api_base = desktop::resolve_api_base_url();

  shell::Builder builder;
  for (const char* plugin : {"single-instance", "autostart", "opener", "notification", "updater", "window-state"})
    builder.plugin(plugin);
  builder.url_opener(shell::system_url_opener());

  auto http = desktop::HttpClient::create(desktop::web_api_http_settings);
  if (!http) stop("HTTP client: " + http.error());
  builder.manage(std::move(*http));

  // The program's own IPC commands join here; until then the framework answers "not found".
  builder.invoke_handler([](shell::App&, shell::Invocation) { return false; });

  auto context = shell::run_on_context_thread([] { return shell::build_application_context(shell::embedded_assets); });
  if (!context) {
    if (context.error().thread_not_created) stop(context.error().text);
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 context.error().text.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }

  auto app = builder.build(std::move(*context), make_backend());
  log::info(desktop_target, "desktop application built", {{"api_configured", api_base.has_value()}});

  std::shared_ptr<void> door;
  if (control_door_built()) {
    if (const char* socket = std::getenv(control_socket_variable); socket && *socket) {
      auto opened = open_shell_door(app, socket);
      if (!opened) stop("corvalin: control door: " + opened.error());
      door = std::move(*opened);
    }
  }

  const int code = app->run({});
  door.reset();  // removes the socket file
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace corvalin::app
