/*
 * Builds and runs the desktop shell around one settings window. Builder collects plugins,
 * handlers, an opener, a login item, a single-instance claim and a window-state file. build then
 * moves them into an App owned by a shared_ptr and starts serving second launches. App::run drives
 * the backend's loop: at start it creates the window with hooks that hold weak pointers, runs the
 * setup hook and fires Ready; after the loop it saves the position and fires Exit. Page messages
 * pass an origin check and the bridge key, then go to shell commands or the invoke handler.
 * Answers and events are posted to the backend's thread and reach the page only while the asking
 * document is still loaded.
 */
#include "app/shell/application.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "app/shell/bridge.hpp"
#include "support/log.hpp"

namespace corvalin::shell {

namespace {

constexpr std::string_view shell_target = "corvalin_desktop_lib::shell";
// The only window label the shell knows; every label check compares with it.
constexpr std::string_view settings_label = "settings";

}  // namespace

// Appends, where the other setters replace any earlier value; each returns the builder for
// chaining.
Builder& Builder::plugin(std::string name) {
  plugins_.push_back(std::move(name));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::url_opener(std::shared_ptr<UrlOpener> opener) {
  opener_ = std::move(opener);
  return *this;
}

Builder& Builder::login_item(std::shared_ptr<LoginItem> item) {
  login_item_ = std::move(item);
  return *this;
}

// Kept as a pair: serve_second_launches does nothing unless both the claim and the handler are
// set.
Builder& Builder::single_instance(std::unique_ptr<InstanceLock> claim, SecondInstanceHandler handler) {
  instance_ = std::move(claim);
  second_instance_ = std::move(handler);
  return *this;
}

Builder& Builder::window_state(std::filesystem::path file) {
  window_state_file_ = std::move(file);
  return *this;
}

// Every field is moved out of the builder into the new App.
std::shared_ptr<App> Builder::build(ApplicationContext context, std::unique_ptr<WindowBackend> backend) {
  // Its end stops and joins its runtime's workers, which the last owner's thread cannot be: a task
  // that lets go of the App last hands its end to a thread of its own.
  std::shared_ptr<App> app(new App(std::move(context), std::move(backend)), [](App* ending) {
    // Deleting on a worker would make ~App's runtime_.stop() join the very thread running it, so a
    // detached thread does the delete instead.
    if (ending->runtime_.on_worker())
      std::thread([ending] { delete ending; }).detach();
    else
      delete ending;
  });
  app->plugins_ = std::move(plugins_);
  app->managed_ = std::move(managed_);
  app->invoke_handler_ = std::move(invoke_handler_);
  app->setup_ = std::move(setup_);
  app->opener_ = std::move(opener_);
  app->login_item_ = std::move(login_item_);
  app->instance_ = std::move(instance_);
  app->second_instance_ = std::move(second_instance_);
  // Without a state file no positions are tracked, so window_moved, save_window_position and
  // restore_window_position do nothing.
  if (window_state_file_) app->window_positions_ = std::make_unique<WindowPositionStore>(std::move(*window_state_file_));
  // Called only after the shared_ptr owns the App, because it uses weak_from_this, which is empty
  // inside the constructor.
  app->serve_second_launches();
  return app;
}

// A fresh bridge key per App; a page message without it is dropped.
App::App(ApplicationContext context, std::unique_ptr<WindowBackend> backend)
    : context_(std::move(context)), backend_(std::move(backend)), bridge_key_(make_bridge_key()) {}

// Stops the runtime's workers in the body, before any member they might use is destroyed.
App::~App() { runtime_.stop(); }

int App::run(RunEventHandler handler) {
  run_event_handler_ = std::move(handler);
  // Assets are set up before the loop, since the window created at start reads them.
  context_.assets->setup();
  // Window first, so the setup hook and the Ready handler can register window listeners
  // (on_window_event refuses until the window exists).
  const int code = backend_->run([this] {
    start_window();
    if (setup_) {
      if (auto done = setup_(*this); !done) {
        std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
        std::fflush(stderr);
        // _Exit ends at once with code 1, skipping atexit handlers and static destructors.
        std::_Exit(1);
      }
    }
    if (run_event_handler_) run_event_handler_(*this, RunEvent::Ready);
  });
  // Saved again after the loop, covering a quit that came through exit rather than a window close.
  save_window_position();
  if (run_event_handler_) run_event_handler_(*this, RunEvent::Exit);
  return code;
}

void App::serve_second_launches() {
  if (!instance_ || !second_instance_) return;
  std::weak_ptr<App> weak = weak_from_this();
  // A weak pointer, so the instance server never keeps the App alive; launches that arrive after
  // the App has ended are dropped.
  instance_->serve(runtime_.executor(), [weak](SecondLaunch launch) {
    if (auto self = weak.lock()) self->second_instance_(*self, launch);
  });
}

void App::exit(int code) {
  // Posted to the backend's thread; exiting_ makes repeated requests fire ExitRequested and quit
  // only once.
  backend_->post([self = shared_from_this(), code] {
    if (self->exiting_) return;
    self->exiting_ = true;
    if (self->run_event_handler_) self->run_event_handler_(*self, RunEvent::ExitRequested);
    self->backend_->quit(code);
  });
}

void App::start_window() {
  const SettingsWindowConfig* config = context_.config.window(settings_label);
  // With no settings window configured, or one not to be created, there are no hooks, so no page
  // messages and no navigation checks.
  if (!config || !config->create) return;
  std::weak_ptr<App> weak = weak_from_this();
  BackendHooks hooks;
  // Every hook holds only a weak pointer, so the backend's stored hooks never keep the App alive,
  // and a hook firing after the App has ended does nothing.
  hooks.page_message = [weak](std::string_view text, std::string_view uri) {
    if (auto self = weak.lock()) self->handle_page_message(text, uri);
  };
  hooks.navigation = [weak](std::string_view uri, bool main_frame, bool user_link, bool new_window) {
    auto self = weak.lock();
    // An App that has ended refuses every navigation.
    return self && self->allow_navigation(uri, main_frame, user_link, new_window);
  };
  hooks.web_process_ended = [weak] {
    // The page is the only way to the settings: bring it back.
    if (auto self = weak.lock()) {
      log::warn(shell_target, "web process ended; reloading the settings page");
      self->backend_->load(start_uri);
    }
  };
  hooks.close_requested = [weak] {
    if (auto self = weak.lock()) self->window_closing();
  };
  hooks.moved = [weak](int x, int y) {
    if (auto self = weak.lock()) self->window_moved(x, y);
  };
  hooks.hidden = [weak] {
    if (auto self = weak.lock()) self->save_window_position();
  };
  hooks.reopen = [weak] {
    auto self = weak.lock();
    if (self && self->run_event_handler_)
      self->run_event_handler_(*self, RunEvent(RunEvent::Reopen, self->backend_->window_state().visible));
  };
  hooks.document_started = [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Each new document bumps document_; an answer carries the number it was asked under and is
    // dropped once that number has moved on.
    ++self->document_;
    if (self->document_observer_) self->document_observer_();
  };
  backend_->create_window(*config, *context_.assets, bridge_injection(context_.assets->bridge_script(), bridge_key_),
                          std::string(start_uri), std::move(hooks));
}

void App::window_closing() {
  // Listeners set prevented through the event's pointer to keep the window open.
  bool prevented = false;
  const WindowEvent event{.kind = WindowEvent::CloseRequested, .close_prevented = &prevented};
  for (const auto& listener : window_listeners_) listener(*this, event);
  // Every listener still runs; any one of them preventing the close stops it.
  if (prevented) return;
  // The settings window is the application's only one: closing it ends the application.
  save_window_position();
  backend_->destroy_window();
  exit(0);
}

void App::window_moved(int x, int y) {
  if (window_positions_) window_positions_->moved(settings_label, WindowPosition{x, y});
  const WindowEvent event{.kind = WindowEvent::Moved, .x = x, .y = y};
  for (const auto& listener : window_listeners_) listener(*this, event);
}

void App::save_window_position() {
  if (!window_positions_) return;
  if (auto saved = window_positions_->save(); !saved)
    log::warn(shell_target, "window position not saved", {{"error", saved.error()}});
}

Result<void, std::string> App::on_window_event(std::string_view label, WindowEventHandler handler) {
  // Only the settings window can be listened to, and only after it has been created.
  if (label != settings_label || !backend_->window_state().created)
    return make_unexpected("window not found: " + std::string(label));
  window_listeners_.push_back(std::move(handler));
  return {};
}

void App::restore_window_position(std::string_view label) {
  if (label != settings_label || !window_positions_) return;
  // With no saved position, placement is left to the window system.
  const auto saved = window_positions_->position(label);
  if (!saved) return;
  // A position on no monitor that is there now (one since unplugged) would open the window where
  // nobody can see it: the window system's placement serves better.
  const auto monitors = backend_->monitors();
  // Example: a saved (2500, 100) with a single 1920-wide monitor at the origin lies on no monitor,
  // so the window is not moved.
  const bool on_screen = std::any_of(monitors.begin(), monitors.end(),
                                     [&](const MonitorArea& area) { return area.contains(saved->x, saved->y); });
  if (!on_screen) {
    log::info(shell_target, "saved window position is off every monitor; not restored");
    return;
  }
  backend_->move_window(saved->x, saved->y);
}

Result<std::vector<MenuItem>, std::string> App::create_tray(TraySettings settings, TrayMenuHandler handler) {
  TrayLayout layout;
  std::vector<MenuItem> items;
  for (auto& item : settings.items) {
    // One item without an id fails the whole tray before the backend is touched, and the handler
    // is not replaced.
    if (item.id.empty()) return make_unexpected(std::string("a menu item needs an id"));
    items.push_back(MenuItem{item.id});
    layout.items.push_back(std::move(item));
  }
  layout.icon = settings.icon;
  if (instance_) {
    layout.icon_folder_fd = instance_->folder_fd();
    layout.icon_folder = instance_->folder();
  }
  // Set before create_tray, so a click that arrives at once finds it; it stays set even when
  // creation fails.
  tray_handler_ = std::move(handler);
  std::weak_ptr<App> weak = weak_from_this();
  auto created = backend_->create_tray(layout, [weak](std::string_view id) {
    auto self = weak.lock();
    if (self && self->tray_handler_) self->tray_handler_(*self, id);
  });
  if (!created) return make_unexpected(std::move(created.error()));
  return items;
}

void App::set_menu_item_text(const MenuItem& item, std::string text,
                             std::function<void(Result<void, std::string>)> done) {
  // Runs on the backend's thread; done, when given, receives the backend's result there.
  backend_->post([self = shared_from_this(), id = item.id, text = std::move(text), done = std::move(done)] {
    auto changed = self->backend_->set_menu_item_text(id, text);
    if (done) done(std::move(changed));
  });
}

bool App::allow_navigation(std::string_view uri, bool main_frame, bool user_link, bool new_window) {
  // The app's own origin loads in place, but a new window is refused even for it.
  if (!new_window && is_app_origin(uri)) return true;
  // Nothing else is shown inside the app: a link the user clicked goes to the system's opener
  // when the opener's scope allows it; every other load is refused.
  if (user_link && opener_) {
    const auto scope = context_.command_permissions.global_scopes.find("opener");
    // No refusal from the scope check means the URL is allowed; with no opener scope at all
    // nothing is opened here.
    if (scope != context_.command_permissions.global_scopes.end() && !check_url_scope(scope->second, uri)) {
      // Opened on the blocking pool, away from the navigation hook; both the result and a failed
      // submit are ignored, and the load is still refused.
      support::blocking_pool().submit([opener = opener_, url = std::string(uri)] { (void)opener->open_url(url); });
    }
  }
  log::debug(shell_target, "navigation refused",
             {{"main_frame", main_frame}, {"new_window", new_window}, {"user_link", user_link}});
  return false;
}

void App::handle_page_message(std::string_view text, std::string_view document_uri) {
  // Only the app's own page may call anything, and only through the bridge that holds the key.
  if (!is_app_origin(document_uri)) {
    log::debug(shell_target, "page message from a foreign document dropped");
    return;
  }
  // Three outcomes: dropped silently for lack of the key, refused with an answer to its id, or a
  // call.
  auto decoded = decode_page_message(text, bridge_key_);
  if (std::holds_alternative<DroppedMessage>(decoded)) {
    log::debug(shell_target, "page message without the bridge key dropped");
    return;
  }
  // Captured now, so the answer reaches only the document that asked.
  const std::uint64_t document = document_;
  if (auto* refused = std::get_if<RefusedMessage>(&decoded)) {
    deliver_answer(document, refused->id, false, refused->error);
    return;
  }
  auto& page_call = std::get<PageCall>(decoded);
  std::weak_ptr<App> weak = weak_from_this();
  const std::uint64_t id = page_call.id;
  Invocation call{std::move(page_call.command), std::move(page_call.args), std::string(settings_label),
                  Responder([weak, document, id](bool ok, const Json& value) {
                    if (auto self = weak.lock()) self->deliver_answer(document, id, ok, value);
                  })};
  // Commands with the "plugin:" prefix are the shell's own and go through the permission check;
  // the rest go to the application's handler.
  if (call.command.starts_with("plugin:")) {
    run_framework_command(std::move(call));
    return;
  }
  // Copied before the call is moved into the handler; a missing handler, or one that returns
  // false, gets a not-found answer.
  const std::string command = call.command;
  Responder responder = call.responder;
  if (!invoke_handler_ || !invoke_handler_(*this, std::move(call))) responder.reject(command_not_found_text(command));
}

void App::run_framework_command(Invocation call) {
  // The page passed the origin check above; its grants are local to the settings window.
  const CallSite site{call.window_label, true};
  // A refusal answers the call and nothing runs.
  if (auto refusal = check_command(context_.command_permissions, call.command, site)) {
    call.responder.reject(*refusal);
    return;
  }
  const std::string& command = call.command;
  if (command == "plugin:event|listen") {
    auto event = string_arg(call, "event");
    if (!event) return call.responder.reject(event.error());
    // The id is the page's answer and what it later passes to unlisten; ids grow by one from
    // next_listener_'s starting value.
    const std::uint64_t id = next_listener_++;
    listeners_[id] = std::move(*event);
    return call.responder.resolve(id);
  }
  if (command == "plugin:event|unlisten") {
    auto id = unsigned_arg(call, "eventId");
    if (!id) return call.responder.reject(id.error());
    // An unknown id is no error: erase does nothing and the call still resolves.
    listeners_.erase(*id);
    return call.responder.resolve(nullptr);
  }
  if (command == "plugin:opener|open_url") return open_url(std::move(call));
  if (command == "plugin:window|show") {
    backend_->show_window();
    return call.responder.resolve(nullptr);
  }
  if (command == "plugin:window|hide") {
    backend_->hide_window();
    return call.responder.resolve(nullptr);
  }
  call.responder.reject(command_not_found_text(command));
}

void App::open_url(Invocation call) {
  auto url = string_arg(call, "url");
  if (!url) return call.responder.reject(url.error());
  const auto scope = context_.command_permissions.global_scopes.find("opener");
  // When there is no opener scope, the URL is checked against an empty scope, and check_url_scope
  // decides.
  const UrlScope empty;
  if (auto refusal = check_url_scope(scope == context_.command_permissions.global_scopes.end() ? empty : scope->second, *url))
    return call.responder.reject(*refusal);
  if (!opener_) return call.responder.reject("no URL opener");
  // The responder is copied into the task and answers from the pool; submit returning false means
  // the pool is stopping, and the call is rejected at once.
  const bool queued = support::blocking_pool().submit([opener = opener_, url = std::move(*url), responder = call.responder] {
    auto opened = opener->open_url(url);
    if (opened) responder.resolve(nullptr);
    else responder.reject(opened.error());
  });
  if (!queued) call.responder.reject("the opener is shutting down");
}

void App::deliver_answer(std::uint64_t document, std::uint64_t id, bool ok, const Json& value) {
  std::string text = answer_text(id, ok, value);
  // The text is built on the calling thread; the comparison with document_ happens on the
  // backend's thread, where document_ changes.
  backend_->post([self = shared_from_this(), document, text = std::move(text)]() mutable {
    // The calling document is gone; its id may now name a call of the page that replaced it.
    if (self->document_ == document) self->deliver(std::move(text));
  });
}

void App::deliver(std::string text) {
  if (delivery_observer_) delivery_observer_(text);
  backend_->deliver_to_page(std::move(text));
}

void App::emit(std::string event, Json payload) {
  backend_->post([self = shared_from_this(), event = std::move(event), payload = std::move(payload)] {
    if (self->event_observer_) self->event_observer_(EmittedEvent{event, payload});
    // One delivery per matching listener id, so a page that listened twice gets the event twice,
    // each time with its own id.
    for (const auto& [id, name] : self->listeners_)
      if (name == event) self->deliver(event_text(event, id, payload));
  });
}

// show_window, hide_window and on_main post to the backend's thread with a strong reference,
// keeping the App alive until the work runs.
void App::show_window() {
  backend_->post([self = shared_from_this()] { self->backend_->show_window(); });
}

void App::hide_window() {
  backend_->post([self = shared_from_this()] { self->backend_->hide_window(); });
}

void App::on_main(std::function<void(WindowBackend&)> work) {
  backend_->post([self = shared_from_this(), work = std::move(work)] { work(*self->backend_); });
}

// Each observer replaces the previous one: events are seen before listeners get them, deliveries
// before the page does, and documents as each one starts.
void App::observe_events(std::function<void(const EmittedEvent&)> observer) { event_observer_ = std::move(observer); }

void App::observe_deliveries(std::function<void(const std::string&)> observer) {
  delivery_observer_ = std::move(observer);
}

void App::observe_documents(std::function<void()> observer) { document_observer_ = std::move(observer); }

}  // namespace corvalin::shell
