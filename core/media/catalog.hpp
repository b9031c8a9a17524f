#pragma once

// PlayerCatalog: the MediaBackend the control server talks to. It wraps another backend and adds
// its own copy of the sessions (refreshed by a worker once per tick and whenever the inner backend
// reports a change), the tying of each session to a running application instance (so a player
// whose session left the inner list is still shown, as unavailable, while its instance runs), and
// its own event queue, `media_events`. Reads answer from the copy; commands go straight through.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/media/backend.hpp"
#include "core/media/model.hpp"
#include "support/channel.hpp"

namespace corvalin::media {

inline constexpr std::string_view players_log_target = "corvalin_core::media::players";
inline constexpr std::chrono::milliseconds catalog_tick{1000};

// How far a playing session's new position may stray from where its last sample extrapolates to and
// still count as the same sample restamped. The positions a backend lists are sampled and stamped at
// different moments: players report them at one-second granularity and the time of listing is taken
// after a child process has run, which adds up to about half a second. A real seek moves further.
inline constexpr std::chrono::milliseconds restamp_tolerance{1500};

// The catalog's sessions, in catalog order: a record keeps its place once it exists; sessions not
// seen before are appended in the order the inner backend lists them.
struct CatalogState {
  std::vector<CatalogRecord> records;
  std::optional<std::string> current_session_id;
};

// Merges a fresh session list and current session id into `state`, tying each session to one of
// `apps`, keeping a vanished session (as unavailable) while its application instance runs, and
// tracing "session_changed" / "session_removed". A listed session whose position sample only got a
// new time (the same position while not playing; for a playing one, a position within
// `restamp_tolerance` of where the held sample extrapolates to) keeps the held sample. True when the
// current id or the list of sessions (by full equality) changed. The caller holds the state's lock.
bool merge_sessions(CatalogState& state, std::vector<MediaSession> sessions, const std::vector<RunningApp>& apps,
                    std::optional<std::string> current_session_id);

namespace detail {
struct CatalogShared;
struct CatalogWorker;
}  // namespace detail

class PlayerCatalog final : public MediaBackend {
 public:
  // Takes a first snapshot of `inner` and starts the worker, whose first tick is due at once and
  // later ones every `tick` (tests shorten it). Ends the process when `inner` has already handed
  // out its event receiver or the worker cannot be started.
  explicit PlayerCatalog(std::shared_ptr<MediaBackend> inner, std::chrono::milliseconds tick = catalog_tick);
  // Stops the worker and waits for it; it ends at once, wherever it waits.
  ~PlayerCatalog() override;
  PlayerCatalog(const PlayerCatalog&) = delete;
  PlayerCatalog& operator=(const PlayerCatalog&) = delete;

  // From the catalog's copy, under its lock.
  std::vector<MediaSession> list_sessions() override;
  std::optional<std::string> current_session_id() override;

  // Forwarded to the inner backend on the caller's thread; errors come back unchanged.
  Result<void, MediaError> send_command(std::string_view session_id, const MediaCommand& command) override;
  std::optional<Artwork> artwork_for(std::string_view session_id) override;
  Result<void, MediaError> send_transition_command(std::string_view session_id, const MediaCommand& command) override;
  Result<MediaSource, MediaError> send_command_with_source(std::string_view session_id, const MediaCommand& command,
                                                          bool transition) override;
  bool is_session_reachable(std::string_view session_id) override;

  // The receiving end of `media_events` the first time; nothing afterwards.
  std::optional<support::Receiver<MediaEvent>> take_events() override;

  // Always empty: the catalog's own list of running applications stays private to its worker.
  std::vector<RunningApp> running_apps() override;

  // Prepares a session the catalog holds, using the window identity the catalog tied it to (the
  // argument is ignored). Unavailable for a session the catalog does not hold, and for one that is
  // not available and whose application instance has ended.
  Result<MediaSession, MediaError> prepare_session(std::string_view session_id,
                                                   std::optional<std::string_view> window_identity) override;

 private:
  using EventQueue = std::pair<support::Sender<MediaEvent>, support::Receiver<MediaEvent>>;
  PlayerCatalog(std::shared_ptr<MediaBackend> inner, std::chrono::milliseconds tick, EventQueue media_events);

  std::shared_ptr<MediaBackend> inner_;
  std::shared_ptr<detail::CatalogShared> shared_;  // the CatalogState and its lock, shared with the worker
  support::TakeOnce<support::Receiver<MediaEvent>> media_events_;
  std::shared_ptr<detail::CatalogWorker> worker_;  // depends on: inner_, shared_
  std::jthread worker_thread_;                     // depends on: worker_; stopped and joined first
};

}  // namespace corvalin::media
