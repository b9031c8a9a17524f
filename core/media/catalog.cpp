#include "core/media/catalog.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/media/ascii.hpp"
#include "support/check.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"
#include "support/task.hpp"
#include "support/text.hpp"

namespace corvalin::media {

namespace asio = boost::asio;
using support::Task;

namespace detail {

struct CatalogShared {
  std::mutex mutex;
  CatalogState state;
};

// What the worker thread owns. The catalog keeps a reference only to stop it: it sets `stop_flag`
// and cancels the wait in progress on `context`.
struct CatalogWorker {
  CatalogWorker(std::shared_ptr<MediaBackend> inner_backend, support::Receiver<MediaEvent> inner_receiver,
                std::vector<RunningApp> apps, support::Sender<MediaEvent> sender,
                std::shared_ptr<CatalogShared> catalog_state, std::chrono::milliseconds tick_period)
      : inner(std::move(inner_backend)),
        inner_events(std::move(inner_receiver)),
        cached_apps(std::move(apps)),
        media_events(std::move(sender)),
        shared(std::move(catalog_state)),
        tick(tick_period) {}

  std::shared_ptr<MediaBackend> inner;
  support::Receiver<MediaEvent> inner_events;
  std::vector<RunningApp> cached_apps;  // the worker's alone
  support::Sender<MediaEvent> media_events;
  std::shared_ptr<CatalogShared> shared;
  std::chrono::milliseconds tick;
  std::atomic<bool> stop_flag{false};

  // The worker's own single-threaded runtime (timers only) and the signal that ends its loop.
  asio::io_context context{1};
  asio::cancellation_signal stop_signal;  // emitted on `context` only
  bool loop_started = false;              // read and written on `context` only
};

}  // namespace detail

namespace {

using detail::CatalogShared;
using detail::CatalogWorker;

void trace(log::Level level, std::string_view event, log::Fields fields = {}) {
  log::Fields all{{"component", "player_catalog"}, {"event", event}};
  all.insert(all.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  log::write(level, players_log_target, "catalog playback trace", std::move(all));
}

const RunningApp* app_with_instance(const std::vector<RunningApp>& apps, std::string_view instance_key) {
  const auto it =
      std::find_if(apps.begin(), apps.end(), [&](const RunningApp& app) { return app.instance_key == instance_key; });
  return it == apps.end() ? nullptr : &*it;
}

CatalogRecord* record_with_id(CatalogState& state, std::string_view id) {
  const auto it = std::find_if(state.records.begin(), state.records.end(),
                               [&](const CatalogRecord& record) { return record.session.id == id; });
  return it == state.records.end() ? nullptr : &*it;
}

// The running application instance a session belongs to: among the applications with the session's
// id as bundle identifier, the first whose window title contains the track title (both lower-cased),
// else the first; without such applications, the only one with the session's app name.
const RunningApp* tie_to_app(const MediaSession& session, const std::vector<RunningApp>& apps) {
  std::vector<const RunningApp*> candidates;
  for (const RunningApp& app : apps) {
    if (ascii_iequals(app.bundle_id, session.id)) candidates.push_back(&app);
  }
  if (!candidates.empty()) {
    if (session.title && !support::trim(*session.title).empty()) {
      const std::string needle = support::to_lower(*session.title);
      for (const RunningApp* app : candidates) {
        if (app->window_title && support::to_lower(*app->window_title).find(needle) != std::string::npos) return app;
      }
    }
    return candidates.front();
  }
  const RunningApp* named = nullptr;
  for (const RunningApp& app : apps) {
    if (!ascii_iequals(app.name, session.app_name)) continue;
    if (named != nullptr) return nullptr;  // ambiguous
    named = &app;
  }
  return named;
}

void trace_session_changed(const CatalogRecord& record) {
  const MediaSession& session = record.session;
  trace(log::Level::Info, "session_changed",
        {{"sid", support::short_id(session.id)},
         {"available", session.available},
         {"status", status_name(session.status)},
         {"play_enabled", session.capabilities.play},
         {"stop_enabled", session.capabilities.stop},
         {"has_window_identity", record.window_identity.has_value()}});
}

// Whether `fresh` says no more than `held` did, apart from a new time on the same position sample:
// every other member equal, and the position the same for a player that is not playing, or where
// `held` extrapolates to (at one second per second) for one that is. Backends that cannot tell when
// a player sampled its position stamp it with the time of listing, so without this every listing
// of such a player would count as a change.
bool only_restamped(const MediaSession& held, const MediaSession& fresh) {
  MediaSession same_sample = fresh;
  same_sample.position_ms = held.position_ms;
  same_sample.position_updated_at = held.position_updated_at;
  if (same_sample != held) return false;
  if (fresh.status != PlaybackStatus::Playing || !fresh.position_ms || !held.position_ms) {
    return fresh.position_ms == held.position_ms;
  }
  if (fresh.position_updated_at < held.position_updated_at) return false;
  const std::uint64_t elapsed = fresh.position_updated_at - held.position_updated_at;
  const std::uint64_t expected = std::numeric_limits<std::uint64_t>::max() - *held.position_ms < elapsed
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : *held.position_ms + elapsed;
  const std::uint64_t drift = *fresh.position_ms > expected ? *fresh.position_ms - expected : expected - *fresh.position_ms;
  return drift <= static_cast<std::uint64_t>(restamp_tolerance.count());
}

bool differs_for_trace(const MediaSession& a, const MediaSession& b) {
  return a.available != b.available || a.status != b.status || a.capabilities.play != b.capabilities.play ||
         a.capabilities.stop != b.capabilities.stop;
}

}  // namespace

bool merge_sessions(CatalogState& state, std::vector<MediaSession> sessions, const std::vector<RunningApp>& apps,
                    std::optional<std::string> current_session_id) {
  std::vector<MediaSession> before;
  before.reserve(state.records.size());
  for (const CatalogRecord& record : state.records) before.push_back(record.session);
  const std::optional<std::string> current_before = std::move(state.current_session_id);

  // Keep what is listed again, and what is no longer listed but whose application instance runs.
  std::vector<CatalogRecord> kept;
  kept.reserve(state.records.size());
  for (CatalogRecord& record : state.records) {
    const bool listed = std::any_of(sessions.begin(), sessions.end(),
                                    [&](const MediaSession& session) { return session.id == record.session.id; });
    if (listed) {
      kept.push_back(std::move(record));
      continue;
    }
    if (apps.empty() || !record.window_identity) continue;
    if (const RunningApp* app = app_with_instance(apps, *record.window_identity)) {
      record.session.available = false;
      record.session.window_title = app->window_title;
      kept.push_back(std::move(record));
    }
  }
  state.records = std::move(kept);

  for (MediaSession& session : sessions) {
    const RunningApp* app = tie_to_app(session, apps);
    session.window_title = app != nullptr ? app->window_title : std::nullopt;
    std::optional<std::string> identity = app != nullptr ? std::optional<std::string>(app->instance_key) : std::nullopt;
    if (CatalogRecord* record = record_with_id(state, session.id)) {
      // A sample that tells nothing new leaves the held one (the one phones were last sent) in place.
      if (only_restamped(record->session, session)) {
        session.position_ms = record->session.position_ms;
        session.position_updated_at = record->session.position_updated_at;
      }
      record->session = std::move(session);
      record->window_identity = std::move(identity);
    } else {
      state.records.push_back(CatalogRecord{std::move(session), std::move(identity)});
    }
  }
  state.current_session_id = std::move(current_session_id);

  for (const CatalogRecord& record : state.records) {
    const auto old = std::find_if(before.begin(), before.end(),
                                  [&](const MediaSession& session) { return session.id == record.session.id; });
    if (old == before.end() || differs_for_trace(*old, record.session)) trace_session_changed(record);
  }
  for (const MediaSession& old : before) {
    if (record_with_id(state, old.id) == nullptr) {
      trace(log::Level::Info, "session_removed", {{"sid", support::short_id(old.id)}});
    }
  }

  if (state.current_session_id != current_before) return true;
  return !std::equal(before.begin(), before.end(), state.records.begin(), state.records.end(),
                     [](const MediaSession& old, const CatalogRecord& record) { return old == record.session; });
}

namespace {

// Reads the inner sessions again and merges them; sends SessionsChanged when `emit_always` or
// when the merge found a change.
void refresh_catalog(CatalogWorker& worker, bool emit_always) {
  std::vector<MediaSession> sessions = worker.inner->list_sessions();
  bool unseen = false;
  {
    std::lock_guard lock(worker.shared->mutex);
    unseen = std::any_of(sessions.begin(), sessions.end(), [&](const MediaSession& session) {
      return record_with_id(worker.shared->state, session.id) == nullptr;
    });
  }
  // A session never seen before needs today's instances to be tied correctly.
  if (unseen) worker.cached_apps = worker.inner->running_apps();

  bool changed = false;
  {
    std::lock_guard lock(worker.shared->mutex);
    std::optional<std::string> current = worker.inner->current_session_id();
    changed = merge_sessions(worker.shared->state, std::move(sessions), worker.cached_apps, std::move(current));
  }
  if (emit_always || changed) (void)worker.media_events.send(MediaEvent::SessionsChanged{});
}

enum class Wakeup { Tick, InnerClosed, Event, Stopped };

// The worker's loop: a refresh on every tick, on every SessionsChanged of the inner backend and
// once when the inner queue closes; other inner events are passed on unchanged.
Task<void> run_worker(std::shared_ptr<CatalogWorker> worker) {
  // Stopping cancels the wait in progress; the loop then ends on its own, nothing is thrown.
  co_await asio::this_coro::throw_if_cancelled(false);
  worker->loop_started = true;
  asio::steady_timer timer(worker->context);
  std::minstd_rand random(std::random_device{}());
  std::bernoulli_distribution coin(0.5);

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::time_point next_tick = start;  // the first tick is due at once
  bool inner_open = true;

  while (!worker->stop_flag.load()) {
    Wakeup wakeup = Wakeup::Tick;
    std::optional<MediaEvent> event;
    if (inner_open) {
      // When both a tick and an event are ready, a coin decides which goes first, so neither starves.
      const bool tick_first = Clock::now() >= next_tick && coin(random);
      if (!tick_first) {
        auto received = co_await worker->inner_events.recv_until(next_tick);
        if (received) {
          wakeup = Wakeup::Event;
          event = std::move(*received);
        } else if (received.error() == support::RecvError::Closed) {
          wakeup = Wakeup::InnerClosed;
        } else if (received.error() == support::RecvError::Cancelled) {
          wakeup = Wakeup::Stopped;
        }
      }
    } else {
      timer.expires_at(next_tick);
      auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted) wakeup = Wakeup::Stopped;
    }
    if (wakeup == Wakeup::Stopped || worker->stop_flag.load()) break;

    switch (wakeup) {
      case Wakeup::Tick: {
        // A late tick fires once; later ones stay on the schedule counted from the start.
        const auto periods = (Clock::now() - start) / worker->tick + 1;
        next_tick = start + periods * worker->tick;
        worker->cached_apps = worker->inner->running_apps();
        refresh_catalog(*worker, false);
        break;
      }
      case Wakeup::InnerClosed:
        inner_open = false;
        refresh_catalog(*worker, false);
        break;
      case Wakeup::Event:
        if (std::holds_alternative<MediaEvent::SessionsChanged>(event->value)) {
          refresh_catalog(*worker, true);
        } else {
          // Current-session and artwork changes go on unchanged; the catalog's current id
          // follows at the next merge.
          (void)worker->media_events.send(std::move(*event));
        }
        break;
      case Wakeup::Stopped:
        break;
    }
  }
}

void run_worker_thread(const std::shared_ptr<CatalogWorker>& worker) {
  asio::co_spawn(worker->context, run_worker(worker),
                 asio::bind_cancellation_slot(worker->stop_signal.slot(), [](std::exception_ptr error) {
                   if (error) support::fatal("player catalog worker failed");
                 }));
  worker->context.run();
}

}  // namespace

PlayerCatalog::PlayerCatalog(std::shared_ptr<MediaBackend> inner, std::chrono::milliseconds tick)
    : PlayerCatalog(std::move(inner), tick, support::unbounded<MediaEvent>()) {}

PlayerCatalog::PlayerCatalog(std::shared_ptr<MediaBackend> inner, std::chrono::milliseconds tick,
                             EventQueue media_events)
    : inner_(std::move(inner)),
      shared_(std::make_shared<CatalogShared>()),
      media_events_(std::move(media_events.second)) {
  CORVALIN_CHECK(inner_ != nullptr, "player catalog needs an inner backend");
  CORVALIN_CHECK(tick > std::chrono::milliseconds::zero(), "player catalog tick must be positive");
  std::vector<RunningApp> apps = inner_->running_apps();
  {
    std::vector<MediaSession> sessions = inner_->list_sessions();
    std::optional<std::string> current = inner_->current_session_id();
    std::lock_guard lock(shared_->mutex);
    (void)merge_sessions(shared_->state, std::move(sessions), apps, std::move(current));
  }

  std::optional<support::Receiver<MediaEvent>> inner_events = inner_->take_events();
  CORVALIN_CHECK(inner_events.has_value(), "media event receiver belongs to the catalog");

  try {
    worker_ = std::make_shared<CatalogWorker>(inner_, std::move(*inner_events), std::move(apps),
                                              std::move(media_events.first), shared_, tick);
    worker_thread_ = std::jthread([worker = worker_] { run_worker_thread(worker); });
  } catch (const std::exception& error) {
    support::fatal(std::string("player catalog worker could not be started: ") + error.what());
  }
}

PlayerCatalog::~PlayerCatalog() {
  worker_->stop_flag.store(true);
  // The signal belongs to the worker's runtime: emit it there, and only into a loop that has
  // begun (one that has not sees the flag before its first wait). The handler holds no ownership:
  // it runs, if at all, before the join below returns.
  asio::post(worker_->context, [worker = worker_.get()] {
    if (worker->loop_started) worker->stop_signal.emit(asio::cancellation_type::all);
  });
  if (worker_thread_.joinable()) worker_thread_.join();
}

std::vector<MediaSession> PlayerCatalog::list_sessions() {
  std::lock_guard lock(shared_->mutex);
  std::vector<MediaSession> sessions;
  sessions.reserve(shared_->state.records.size());
  for (const CatalogRecord& record : shared_->state.records) sessions.push_back(record.session);
  return sessions;
}

std::optional<std::string> PlayerCatalog::current_session_id() {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.current_session_id;
}

Result<void, MediaError> PlayerCatalog::send_command(std::string_view session_id, const MediaCommand& command) {
  return inner_->send_command(session_id, command);
}

std::optional<Artwork> PlayerCatalog::artwork_for(std::string_view session_id) {
  return inner_->artwork_for(session_id);
}

std::optional<support::Receiver<MediaEvent>> PlayerCatalog::take_events() { return media_events_.take(); }

std::vector<RunningApp> PlayerCatalog::running_apps() { return {}; }

Result<void, MediaError> PlayerCatalog::send_transition_command(std::string_view session_id,
                                                                const MediaCommand& command) {
  return inner_->send_transition_command(session_id, command);
}

Result<MediaSource, MediaError> PlayerCatalog::send_command_with_source(std::string_view session_id,
                                                                        const MediaCommand& command,
                                                                        bool transition) {
  return inner_->send_command_with_source(session_id, command, transition);
}

bool PlayerCatalog::is_session_reachable(std::string_view session_id) {
  return inner_->is_session_reachable(session_id);
}

Result<MediaSession, MediaError> PlayerCatalog::prepare_session(std::string_view session_id,
                                                                std::optional<std::string_view> /*window_identity*/) {
  trace(log::Level::Info, "prepare_begin", {{"sid", support::short_id(session_id)}});

  std::optional<MediaSession> session;
  std::optional<std::string> identity;
  {
    std::lock_guard lock(shared_->mutex);
    if (const CatalogRecord* record = record_with_id(shared_->state, session_id)) {
      session = record->session;
      identity = record->window_identity;
    }
  }
  if (!session) {
    trace(log::Level::Warn, "prepare_record_missing");
    return make_unexpected(MediaError::Unavailable{});
  }

  const std::vector<RunningApp> apps = inner_->running_apps();
  const bool identity_alive = identity && app_with_instance(apps, *identity) != nullptr;
  const auto source_matches = static_cast<std::uint64_t>(std::count_if(
      apps.begin(), apps.end(), [&](const RunningApp& app) { return ascii_iequals(app.bundle_id, session_id); }));
  trace(log::Level::Info, "prepare_identity_checked",
        {{"available", session->available},
         {"has_window_identity", identity.has_value()},
         {"identity_alive", identity_alive},
         {"source_matches", source_matches}});

  if (!session->available && !identity_alive) {
    trace(log::Level::Warn, "prepare_identity_gone");
    return make_unexpected(MediaError::Unavailable{});
  }

  auto prepared = inner_->prepare_session(session_id, identity);
  if (!prepared) {
    trace(log::Level::Warn, "prepare_backend_failed", {{"kind", prepared.error().kind_name()}});
    return prepared;
  }

  {
    std::lock_guard lock(shared_->mutex);
    std::vector<MediaSession> sessions = inner_->list_sessions();
    std::optional<std::string> current = inner_->current_session_id();
    (void)merge_sessions(shared_->state, std::move(sessions), apps, std::move(current));
  }
  return prepared;
}

}  // namespace corvalin::media
