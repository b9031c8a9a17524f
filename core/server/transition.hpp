#pragma once

// The play-session transition: start one session after the other playing sessions have been
// paused or stopped and their silence confirmed. One blocking job, run on the blocking pool while
// the requesting connection holds `playback_lock`; every catalog call in it blocks.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/media/backend.hpp"
#include "core/media/model.hpp"
#include "support/log.hpp"

namespace corvalin::server {

// How the other playing sessions are silenced: "pause" or "stop".
enum class TransitionMode { Pause, Stop };

std::string_view transition_name(TransitionMode mode);

struct TransitionTimings {
  // From the start of the wait, for the others' pause or stop to show in the session list.
  std::chrono::milliseconds silence_confirmation{1500};
  // From the end of the play step, for the target to show as playing ("pause" mode only).
  std::chrono::milliseconds start_confirmation{3000};
  // Between two looks at the session list in either confirmation (a plain sleep of the thread).
  std::chrono::milliseconds poll_interval{50};
};

using SessionIterator = std::vector<media::MediaSession>::const_iterator;

// The next session from `first` on that is available and playing and whose id is not `target_id`.
SessionIterator find_other_playing(SessionIterator first, SessionIterator last, std::string_view target_id);
// The next session from `first` on with the id `target_id` whose `available` is true.
SessionIterator find_session(SessionIterator first, SessionIterator last, std::string_view target_id);

// Pauses or stops the playing sessions other than the target (each must be among `approved_ids`),
// confirms their silence, plays the target and, in "pause" mode, confirms that it plays. Nothing
// on success, else the error code: "player_unavailable", "playback_conflict", "pause_failed",
// "stop_failed" or "play_failed". Every trace is written inside `span`. Blocks its thread.
std::optional<std::string> run_playback_transition(media::MediaBackend& catalog, const log::Span& span,
                                                   std::string_view target_id, TransitionMode mode,
                                                   const std::vector<std::string>& approved_ids,
                                                   const TransitionTimings& timings = {});

// The "snapshot" trace of a session list and one "session" trace for each session that is the
// target, approved or playing.
void trace_player_selected(std::string_view phase, const std::vector<media::MediaSession>& sessions,
                           std::string_view target_id, const std::vector<std::string>& approved_ids);
// WARN "transition command failed"; yields the transition's failure code.
std::string trace_transition_command_failed(std::string_view phase, TransitionMode mode,
                                            const media::MediaSession& session, const media::MediaError& error,
                                            std::chrono::steady_clock::time_point started);
// WARN "play command failed".
void trace_play_command_failed(std::chrono::steady_clock::time_point started, const media::MediaError& error);

}  // namespace corvalin::server
