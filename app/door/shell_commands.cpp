/*
 * Registers the control door's shell commands and connects them to the shell's main thread. Most
 * commands give App::on_main a closure that fulfils a promise, and the door task waits for that
 * promise through await_future, which blocks on the blocking pool for at most twenty seconds. One
 * shared PageRecord is filled by three observers installed on the App. It keeps the latest emitted
 * events, the promises of page_invoke calls keyed by id, and the calls held until the page's first
 * document starts. page_invoke encodes a call as the page's bridge does, and the delivery observer
 * matches the shell's answer back to its promise by id.
 */
#include "app/door/shell_commands.hpp"

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/bridge.hpp"
#include "support/ids.hpp"

namespace corvalin::door {

namespace {

using namespace std::chrono_literals;
using shell::App;
using shell::WindowBackend;

// Bounds every wait in await_future, so a command whose main-thread work never finishes fails
// after 20 seconds instead of holding a blocking-pool thread.
constexpr auto main_thread_limit = 20s;
// The event observer drops the oldest event once the deque grows past this count.
constexpr std::size_t kept_events = 256;
// The door's calls take ids far above the page's own, so the two never meet.
constexpr std::uint64_t first_door_call_id = std::uint64_t{1} << 52;

// What the door sees of the page: emitted events and the answers to its own calls.
struct PageRecord {
  // Guards events, waiting and next_id, which the observers and the door's tasks reach from
  // different threads.
  std::mutex mutex;
  std::deque<Json> events;
  // Promises of unanswered page_invoke calls, keyed by id. The delivery observer fulfils and
  // erases an entry, and page_invoke erases its own after waiting, so an answer that arrives later
  // finds nothing and is ignored.
  std::map<std::uint64_t, std::shared_ptr<std::promise<Answer>>> waiting;
  // Counts up by one for each page_invoke call: the first gets 2^52 = 4503599627370496 and the
  // second 4503599627370497.
  std::uint64_t next_id = first_door_call_id;
  // Main thread only. A page calls from a document of its own: the door's calls wait for the
  // first, since a document that starts later would drop the answers of calls made before it.
  bool document_started = false;
  // Encoded call texts in arrival order, replayed by the document observer on the main thread.
  std::vector<std::string> held_calls;
};

// Main thread: hands a call to the shell as the page's bridge does, or holds it until the page's
// first document has started (held calls go first, in order).
void call_from_page(App& app, PageRecord& record, std::string text, const WindowBackend& backend) {
  // Calls keep being held while any held call is still queued, even after the document has
  // started, so a new call cannot overtake earlier ones before the replay drains them.
  if (!record.document_started || !record.held_calls.empty()) {
    record.held_calls.push_back(std::move(text));
    return;
  }
  app.handle_page_message(text, backend.window_state().uri);
}

using Delivered = std::shared_ptr<std::promise<Answer>>;

// Copies the deque into a JSON array under the lock, oldest first. With no events yet, the answer
// is an empty array.
support::Task<Answer> recorded_events(std::shared_ptr<PageRecord> record) {
  std::lock_guard lock(record->mutex);
  co_return Json(Json::array_t(record->events.begin(), record->events.end()));
}

// Waits for a future on the blocking pool (never on a runtime worker) with a time limit. (Each
// awaited task is named first: g++ 12 may destroy a temporary of a co_await expression twice.)
template <class T>
support::Task<Result<T, std::string>> await_future(std::shared_future<Result<T, std::string>> future, std::string late) {
  // The blocking wait_for runs on a pool thread, so runtime workers stay free while the main
  // thread works.
  auto job = support::spawn_blocking([future, late]() -> Result<T, std::string> {
    if (future.wait_for(main_thread_limit) != std::future_status::ready) return make_unexpected(late);
    // A promise destroyed without a value makes get throw future_error, which is caught below.
    try {
      return future.get();
    } catch (const std::future_error&) {  // the loop ended and dropped the work unrun
      return make_unexpected(std::string("the main loop has ended"));
    }
  });
  auto waited = co_await std::move(job);
  // A failure of the blocking job itself becomes its reason string.
  if (!waited) co_return make_unexpected(waited.error().reason);
  co_return std::move(*waited);
}

// Runs `work` on the main thread; it fulfils the promise it is given.
support::Task<Answer> on_main(std::shared_ptr<App> app, std::function<void(WindowBackend&, Delivered)> work) {
  // Shared so that callbacks finishing after the closure returns, as eval and snapshot do, can
  // still fulfil it.
  auto promise = std::make_shared<std::promise<Answer>>();
  std::shared_future<Answer> future = promise->get_future().share();
  // If the loop drops this closure unrun, the promise dies unfulfilled and await_future reports
  // that the main loop has ended.
  app->on_main([work = std::move(work), promise](WindowBackend& backend) { work(backend, promise); });
  auto answer = await_future<Json>(std::move(future), "the main thread did not answer in time");
  co_return co_await std::move(answer);
}

// Flattens the window state into one JSON object with ten fields named after WindowState's
// members.
Json state_json(const shell::WindowState& state) {
  return Json{{"created", state.created},     {"visible", state.visible},       {"x", state.x},
              {"y", state.y},                 {"width", state.width},
              {"height", state.height},       {"min_width", state.min_width},   {"min_height", state.min_height},
              {"title", state.title},         {"uri", state.uri}};
}

// The answer does not come back through on_main: the delivery observer finds the promise
// registered here by its id.
support::Task<Answer> page_invoke(std::shared_ptr<App> app, std::shared_ptr<PageRecord> record, Json arguments) {
  auto command = string_argument(arguments, "command");
  // A missing or non-string `command` is refused before any id is taken.
  if (!command) co_return make_unexpected(command.error());
  Json args = optional_argument(arguments, "args").value_or(Json::object());
  auto answer = std::make_shared<std::promise<Answer>>();
  std::shared_future<Answer> answered = answer->get_future().share();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(record->mutex);
    // The id is taken and the promise registered in one locked step, so the promise is already in
    // `waiting` before the call can reach the shell and be answered.
    id = record->next_id++;
    record->waiting[id] = answer;
  }
  std::string text = shell::encode_page_call(app->bridge_key(), id, *command, args);
  // On the main thread, call_from_page either hands the text to the shell or holds it until the
  // first document starts.
  app->on_main([app, record, text = std::move(text)](WindowBackend& backend) {
    call_from_page(*app, *record, std::move(text), backend);
  });
  auto waiting = await_future<Json>(std::move(answered), "the command was not answered in time");
  Answer result = co_await std::move(waiting);
  {
    std::lock_guard lock(record->mutex);
    // Erased here too, because after a timeout no answer removed the entry; erasing an id that is
    // already gone does nothing.
    record->waiting.erase(id);
  }
  co_return result;
}

}  // namespace

void add_shell_commands(DoorRegistry& registry, std::shared_ptr<App> app) {
  auto record = std::make_shared<PageRecord>();
  // Each emitted event is kept as {event, payload}.
  app->observe_events([record](const shell::EmittedEvent& event) {
    std::lock_guard lock(record->mutex);
    record->events.push_back(Json{{"event", event.event}, {"payload", event.payload}});
    // With 256 kept, the 257th push drops the oldest event.
    if (record->events.size() > kept_events) record->events.pop_front();
  });
  app->observe_deliveries([record](const std::string& text) {
    // Parsed without exceptions. Text that is not JSON becomes a discarded value, which fails
    // is_object and is ignored.
    const Json message = Json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("id")) return;
    std::lock_guard lock(record->mutex);
    // Ids that match no waiting door call, such as answers to the page's own lower ids, are left
    // alone.
    const auto it = record->waiting.find(message["id"].get<std::uint64_t>());
    if (it == record->waiting.end()) return;
    // The shell's answer is reshaped to {ok, value} and fulfilled under the lock before the entry
    // is erased.
    it->second->set_value(Answer(Json{{"ok", message["ok"]}, {"value", message["value"]}}));
    record->waiting.erase(it);
  });

  // Holds the App weakly, so the observer keeps no strong reference to it.
  app->observe_documents([weak = std::weak_ptr<App>(app), record] {
    auto app = weak.lock();
    // Only the first document start counts; every later one returns here.
    if (!app || record->document_started) return;
    record->document_started = true;
    app->on_main([app, record](WindowBackend& backend) {
      // std::exchange empties held_calls before the replay, so later calls go straight to the
      // shell after the held ones, in order.
      for (std::string& text : std::exchange(record->held_calls, {})) app->handle_page_message(text, backend.window_state().uri);
    });
  });

  registry.add("page_invoke", [app, record](Json arguments, std::shared_ptr<DoorClient>) {
    return page_invoke(app, record, std::move(arguments));
  });
  registry.add("page_post", [app](Json arguments, std::shared_ptr<DoorClient>) -> support::Task<Answer> {
    auto text = string_argument(arguments, "text");
    if (!text) return immediate(make_unexpected(text.error()));
    // Unlike page_invoke, page_post does not hold the raw text before the first document starts.
    return on_main(app, [app, text = std::move(*text)](WindowBackend& backend, Delivered done) {
      app->handle_page_message(text, backend.window_state().uri);
      done->set_value(Json(nullptr));
    });
  });
  registry.add("emitted_events", [record](Json, std::shared_ptr<DoorClient>) { return recorded_events(record); });
  registry.add("window_state", [app](Json, std::shared_ptr<DoorClient>) {
    return on_main(app, [](WindowBackend& backend, Delivered done) { done->set_value(state_json(backend.window_state())); });
  });
  registry.add("show_window", [app](Json, std::shared_ptr<DoorClient>) {
    return on_main(app, [](WindowBackend& backend, Delivered done) {
      backend.show_window();
      done->set_value(Json(nullptr));
    });
  });
  registry.add("hide_window", [app](Json, std::shared_ptr<DoorClient>) {
    return on_main(app, [](WindowBackend& backend, Delivered done) {
      backend.hide_window();
      done->set_value(Json(nullptr));
    });
  });
  registry.add("request_close", [app](Json, std::shared_ptr<DoorClient>) {
    return on_main(app, [](WindowBackend& backend, Delivered done) {
      backend.request_close();
      done->set_value(Json(nullptr));
    });
  });
  registry.add("move_window", [app](Json arguments, std::shared_ptr<DoorClient>) -> support::Task<Answer> {
    const auto x = number_argument(arguments, "x");
    const auto y = number_argument(arguments, "y");
    if (!x || !y) return immediate(make_unexpected(std::string("`x` and `y` are numbers")));
    // Coordinates are truncated to int, so 10.7 becomes 10.
    return on_main(app, [x = static_cast<int>(*x), y = static_cast<int>(*y)](WindowBackend& backend, Delivered done) {
      backend.move_window(x, y);
      done->set_value(Json(nullptr));
    });
  });
  registry.add("eval", [app](Json arguments, std::shared_ptr<DoorClient>) -> support::Task<Answer> {
    auto script = string_argument(arguments, "script");
    if (!script) return immediate(make_unexpected(script.error()));
    return on_main(app, [script = std::move(*script)](WindowBackend& backend, Delivered done) {
      // The promise is fulfilled inside this callback, possibly after the closure has returned;
      // on_main's time limit bounds that wait.
      backend.evaluate_script(script, [done](Result<std::string, std::string> value) {
        if (!value) return done->set_value(make_unexpected(value.error()));
        // A value that is not JSON becomes a discarded Json, not an error.
        done->set_value(Json::parse(*value, nullptr, false));
      });
    });
  });
  registry.add("snapshot", [app](Json, std::shared_ptr<DoorClient>) {
    return on_main(app, [](WindowBackend& backend, Delivered done) {
      backend.snapshot_png([done](Result<std::string, std::string> png) {
        if (!png) return done->set_value(make_unexpected(png.error()));
        // The PNG bytes arrive in a std::string and are viewed as uint8_t for base64 encoding.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(png->data());
        done->set_value(Json{{"png", support::base64_encode(std::span(bytes, png->size()))}});
      });
    });
  });
  registry.add("quit", [app](Json arguments, std::shared_ptr<DoorClient>) -> support::Task<Answer> {
    // A missing code exits with 0, and a fractional code is truncated.
    const int code = static_cast<int>(number_argument(arguments, "code").value_or(0));
    app->exit(code);
    // Answers null at once, without waiting for the loop to end.
    return immediate(Json(nullptr));
  });
}

}  // namespace corvalin::door
