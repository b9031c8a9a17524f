/*
 * Implements the Linux window back-end: one GTK toplevel window holding one WebKit view, plus an
 * optional tray icon through Tray. The view's pages are served from the embedded asset map through
 * the app scheme, and the injected bridge script's messages, navigation decisions, loads, moves,
 * hides and close requests are passed to the hooks handed to create_window. The exported entry at
 * the end initialises GTK and returns a new backend, so the thread that calls it becomes the main
 * thread. Every window operation is a no-op, or reports "no window", until create_window has run
 * and after destroy_window. run enters gtk_main until quit.
 */
#include "app/shell/gtk/webkit_backend.hpp"

#include <X11/Xutil.h>
#include <cairo.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <type_traits>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/bridge.hpp"
#include "app/shell/gtk/tray.hpp"

namespace corvalin::shell::gtk {

namespace {

using shell::BackendHooks;
using shell::EmbeddedAssetMap;
using shell::SettingsWindowConfig;
using shell::WindowState;
using Done = std::function<void(Result<std::string, std::string>)>;

// One small page that never navigates away, drawn in software: no GL context (Mesa's software
// rasteriser and its shader compiler cost tens of MiB in each process), no back-forward cache and
// the smallest memory caches. The bare window the idle bench compares against uses the same.
void apply_light_settings(WebKitWebContext* context, WebKitSettings* settings) {
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
}

// Takes ownership of the GError and frees it. A null error, or one without a message, yields
// "unknown error".
std::string take_gerror(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Holds at most one window, one view and one tray. window_ and view_ stay null until create_window
// and become null again in destroy_window, which is why every public method checks them first.
class WebKitBackend final : public shell::WindowBackend {
 public:
  explicit WebKitBackend(const shell::WindowModuleServices& services)
      : main_thread_(std::this_thread::get_id()), services_(services) {}

  // The function is copied to the heap and owned by the idle source. It runs once on the loop that
  // gtk_main drives, because it returns G_SOURCE_REMOVE, and the destroy notify then deletes it.
  // It is also deleted if the source is removed before it runs.
  void post(std::function<void()> work) override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // main_thread_ is taken in the constructor, so this compares against the thread that called
  // corvalin_make_window_backend.
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  // The scheme and the message handler are registered before the view exists and before
  // load(start), so the first request already finds them. The asset map is kept only by pointer,
  // so it must outlive the backend.
  void create_window(const SettingsWindowConfig& config, const EmbeddedAssetMap& assets, std::string bridge_script,
                     std::string start, BackendHooks hooks) override {
    assets_ = &assets;
    hooks_ = std::move(hooks);
    min_width_ = static_cast<int>(config.min_width);
    min_height_ = static_cast<int>(config.min_height);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, std::string(shell::app_scheme).c_str(), &WebKitBackend::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(shell::app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(shell::app_scheme).c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string handler(shell::message_handler_name);
    // The detailed signal is connected before the handler is registered, so no posted message can
    // arrive unhandled.
    g_signal_connect(content, ("script-message-received::" + handler).c_str(), G_CALLBACK(&WebKitBackend::on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler(content, handler.c_str());
    // The bridge script runs in the top frame at document start, before the page's own scripts, on
    // every document the view loads.
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "web-context",
                                         context, nullptr));
    // The view holds its own reference to the content manager, so this drops only the local one.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // Pages cannot open windows on their own. Any new-window request still passes through
    // on_decide_policy and on_create.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    apply_light_settings(context, settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitBackend::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&WebKitBackend::on_create), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebKitBackend::on_web_process_terminated), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitBackend::on_load_changed), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(config.width), static_cast<int>(config.height));
    GdkGeometry geometry{};
    geometry.min_width = min_width_;
    geometry.min_height = min_height_;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, config.resizable);
    gtk_window_set_decorated(window_, config.decorations);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WebKitBackend::on_delete), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&WebKitBackend::on_configure), this);
    g_signal_connect(window_, "hide", G_CALLBACK(&WebKitBackend::on_hide), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    // The window system's window exists, with its minimum size, before it is ever shown (GTK
    // would hand the hints over only when it maps the window).
    gtk_widget_realize(GTK_WIDGET(window_));
    gdk_window_set_geometry_hints(gtk_widget_get_window(GTK_WIDGET(window_)), &geometry, GDK_HINT_MIN_SIZE);
    // With visible false, the default, the window stays hidden while the start page loads, so a
    // later show_window presents a page that is already loaded.
    if (config.visible) gtk_window_present(window_);
    load(start);
  }

  void show_window() override {
    if (window_) gtk_window_present(window_);
  }

  void hide_window() override {
    if (window_) gtk_widget_hide(GTK_WIDGET(window_));
  }

  void request_close() override {
    if (window_) gtk_window_close(window_);
  }

  // The view is a child of the window and is destroyed with it, so both pointers are cleared
  // before gtk_widget_destroy. Later calls then see null and do nothing.
  void destroy_window() override {
    if (!window_) return;
    GtkWidget* window = GTK_WIDGET(std::exchange(window_, nullptr));
    view_ = nullptr;
    gtk_widget_destroy(window);
  }

  void move_window(int x, int y) override {
    if (window_) gtk_window_move(window_, x, y);
  }

  // Areas are in GDK's global coordinates, in the monitor order GDK reports. The list is empty
  // when there is no default display.
  std::vector<shell::MonitorArea> monitors() const override {
    std::vector<shell::MonitorArea> areas;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return areas;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkRectangle area{};
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
      areas.push_back({area.x, area.y, area.width, area.height});
    }
    return areas;
  }

  Result<void, std::string> create_tray(const shell::TrayLayout& layout,
                                        std::function<void(std::string_view item_id)> chosen) override {
    // A second create_tray is refused rather than replacing the first tray.
    if (tray_) return make_unexpected(std::string("the tray exists already"));
    auto tray = Tray::create(layout, std::move(chosen));
    if (!tray) return make_unexpected(std::move(tray.error()));
    tray_ = std::move(*tray);
    return {};
  }

  Result<void, std::string> set_menu_item_text(std::string_view item_id, std::string_view text) override {
    if (!tray_) return make_unexpected(std::string("no tray"));
    return tray_->set_text(item_id, text);
  }

  shell::TrayState tray_state() const override { return tray_ ? tray_->state() : shell::TrayState{}; }

  // visible means mapped. The minimum size starts as the values asked for in create_window, and
  // read_x11_min_size replaces it only on X11.
  WindowState window_state() const override {
    WindowState state;
    if (!window_) return state;
    state.created = true;
    state.visible = gtk_widget_get_mapped(GTK_WIDGET(window_));
    gtk_window_get_size(window_, &state.width, &state.height);
    gtk_window_get_position(window_, &state.x, &state.y);
    state.min_width = min_width_;
    state.min_height = min_height_;
    read_x11_min_size(state);
    state.title = gtk_window_get_title(window_);
    const char* uri = webkit_web_view_get_uri(view_);
    state.uri = uri ? uri : "";
    return state;
  }

  void load(std::string_view uri) override {
    if (view_) webkit_web_view_load_uri(view_, std::string(uri).c_str());
  }

  // Nothing reports back. If the page has not defined the delivery function, the call does
  // nothing, and a script error is not surfaced.
  void deliver_to_page(std::string json_text) override {
    if (!view_) return;
    // The text travels as a function argument; it is never part of the script's source.
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "message", g_variant_new_string(json_text.c_str()));
    const std::string body = "const deliver = window." + std::string(shell::delivery_function) +
                             "; if (typeof deliver === 'function') deliver(message);";
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, g_variant_builder_end(&arguments), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }

  // The script is a function body, so its result must be given with return. done is called once:
  // at once when there is no view, otherwise from the completion callback. A result of undefined
  // becomes the text "null", and any other value is serialised as JSON.
  void evaluate_script(std::string script, Done done) override {
    if (!view_) return done(make_unexpected(std::string("no window")));
    webkit_web_view_call_async_javascript_function(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // The unique_ptr takes back the Done allocated below, so it is freed on both the error
          // path and the success path.
          std::unique_ptr<Done> done(static_cast<Done*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) return (*done)(make_unexpected(take_gerror(error)));
          char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          std::string text = json ? json : "null";
          g_free(json);
          g_object_unref(value);
          (*done)(std::move(text));
        },
        new Done(std::move(done)));
  }

  void snapshot_png(Done done) override {
    if (!view_) return done(make_unexpected(std::string("no window")));
    // Only the visible region is captured. The PNG encoder hands over its bytes in chunks, which
    // the lambda appends to png.
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> done(static_cast<Done*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!surface) return (*done)(make_unexpected(take_gerror(error)));
          std::string png;
          const auto status = cairo_surface_write_to_png_stream(
              surface,
              [](void* closure, const unsigned char* bytes, unsigned int length) {
                static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), length);
                return CAIRO_STATUS_SUCCESS;
              },
              &png);
          cairo_surface_destroy(surface);
          if (status != CAIRO_STATUS_SUCCESS) return (*done)(make_unexpected(std::string(cairo_status_to_string(status))));
          (*done)(std::move(png));
        },
        new Done(std::move(done)));
  }

  // ready is queued before gtk_main starts, so it runs as the loop's first idle work. The return
  // value is whatever quit stored; it is 0 if the loop ends otherwise.
  int run(std::function<void()> ready) override {
    post(std::move(ready));
    gtk_main();
    return exit_code_;
  }

  // The code is stored before leaving the loop, so the gtk_main in run returns with it set.
  void quit(int exit_code) override {
    exit_code_ = exit_code;
    gtk_main_quit();
  }

 private:
  // On X11, the minimum size as the window system holds it (WM_NORMAL_HINTS), rather than as asked.
  void read_x11_min_size(WindowState& state) const {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(window_));
    // On other window systems, such as Wayland, state keeps the values asked for in create_window.
    if (!window || !GDK_IS_X11_WINDOW(window)) return;
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &hints, &supplied) ||
        !(hints.flags & PMinSize)) {
      // Hints without PMinSize report 0x0, so a window system that holds no minimum is visible in
      // the state.
      state.min_width = state.min_height = 0;
      return;
    }
    state.min_width = hints.min_width;
    state.min_height = hints.min_height;
  }

  // A request is served only when services_ recognises its full URI as the app origin and the
  // asset map yields the path. Every other request fails with G_IO_ERROR_NOT_FOUND.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<WebKitBackend*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<shell::ServedAsset> asset;
    if (uri && self->services_.is_app_origin(uri))
      asset = self->services_.serve_asset(*self->assets_, webkit_uri_scheme_request_get_path(request));
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The asset bytes move into a heap string that the GBytes frees when its last reference goes.
    // The stream keeps that reference while WebKit reads, so the local references are dropped
    // right after finishing the request.
    auto* owned = new std::string(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime_type).c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<WebKitBackend*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only string messages reach the hook; other values are dropped. The view's current URI goes
    // with the text so the hook can judge where it came from.
    if (!value || !jsc_value_is_string(value) || !self->hooks_.page_message) return;
    char* text = jsc_value_to_string(value);
    const char* uri = webkit_web_view_get_uri(self->view_);
    self->hooks_.page_message(text ? text : "", uri ? uri : "");
    g_free(text);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<WebKitBackend*>(data);
    // Returning FALSE leaves response decisions to WebKit's default. Navigations and new-window
    // actions are decided here, and TRUE marks them as handled.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool user_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                           webkit_navigation_action_is_user_gesture(action);
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // A null frame name is taken to mean the main frame. A new-window action is never treated as
    // main frame. For example, a user click on a link with a target yields new_window true,
    // main_frame false and user_link true.
    const bool main_frame = !new_window && webkit_navigation_action_get_frame_name(action) == nullptr;
    // Without a navigation hook, or without a URI, every navigation is ignored.
    const bool allowed = self->hooks_.navigation && uri && self->hooks_.navigation(uri, main_frame, user_link, new_window);
    if (allowed) webkit_policy_decision_use(decision);
    else webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Returning null means WebKit creates no new view, even when a new-window action was allowed.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<WebKitBackend*>(data);
    // Termination requested through the API is not reported; crashes and other endings are.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && self->hooks_.web_process_ended) self->hooks_.web_process_ended();
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebKitBackend*>(data);
    // Committed fires once per navigation, including reloads, before the new document's content
    // loads. This matches the moment the bridge script is injected again.
    if (event == WEBKIT_LOAD_COMMITTED && self->hooks_.document_started) self->hooks_.document_started();
  }

  // Configure events also come for size changes, but only a changed position is reported. The
  // first event always reports one, because position_ starts empty.
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebKitBackend*>(data);
    int x = 0;
    int y = 0;
    gtk_window_get_position(self->window_, &x, &y);
    if (self->position_ != std::pair{x, y}) {
      self->position_ = {x, y};
      if (self->hooks_.moved) self->hooks_.moved(x, y);
    }
    return FALSE;
  }

  static void on_hide(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebKitBackend*>(data);
    if (self->hooks_.hidden) self->hooks_.hidden();
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebKitBackend*>(data);
    if (self->hooks_.close_requested) self->hooks_.close_requested();
    // Returning TRUE stops GTK from destroying the window itself. The close_requested hook
    // decides, for example by hiding or destroying it. request_close reaches the same path through
    // gtk_window_close.
    return TRUE;
  }

  const std::thread::id main_thread_;
  // The services are copied here, so the caller's object need not outlive the backend.
  const shell::WindowModuleServices services_;
  const EmbeddedAssetMap* assets_ = nullptr;
  BackendHooks hooks_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int min_width_ = 0;
  int min_height_ = 0;
  std::optional<std::pair<int, int>> position_;  // as the last configure event left it
  std::unique_ptr<Tray> tray_;
  int exit_code_ = 0;
};

}  // namespace

}  // namespace corvalin::shell::gtk

// The module's entry (app/shell/window_module.hpp), the one symbol it exports.
extern "C" __attribute__((visibility("default"))) corvalin::shell::WindowBackend* corvalin_make_window_backend(
    const corvalin::shell::WindowModuleServices& services, std::string* error) {
  // The exported function must keep exactly the WindowModuleEntry type that the loader expects.
  static_assert(std::is_same_v<decltype(&corvalin_make_window_backend), corvalin::shell::WindowModuleEntry>);
  // On failure the message goes into *error and null is returned. On success the backend is
  // created with new and not kept here, so the caller owns it.
  if (!gtk_init_check(nullptr, nullptr)) {
    *error = "cannot open the display";
    return nullptr;
  }
  return new corvalin::shell::gtk::WebKitBackend(services);
}
