/*
 * Switches playback to a target media session: every other session that is playing is first paused
 * or stopped, depending on the mode, and then the target is told to play. A Transition keeps
 * references to the backend, the target id, the approved ids and the timings. run() calls its
 * phases in a fixed order, and each phase returns a failure code or nothing, so the first failure
 * ends the switch. Waiting phases poll list_sessions until a deadline from the timings. Every
 * phase writes INFO traces and WARN rejections tagged with the playback component, and the
 * caller's objects must outlive run_playback_transition.
 */
#include "core/server/transition.hpp"

#include <algorithm>
#include <iterator>
#include <thread>

#include "core/server/log_target.hpp"
#include "support/ids.hpp"

namespace corvalin::server {

namespace {

using Clock = std::chrono::steady_clock;
using media::MediaSession;
using media::PlaybackStatus;
using Sessions = std::vector<MediaSession>;

// Whole milliseconds since started, truncated.
std::uint64_t elapsed_ms(Clock::time_point started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

// "component" always comes first, before the caller's fields, which are moved in without being
// copied.
log::Fields playback_fields(log::Fields fields) {
  log::Fields all{{"component", "playback"}};
  all.insert(all.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  return all;
}

// INFO "playback trace" with `event`, the phase and further fields.
void trace(std::string_view event, std::string_view phase, log::Fields fields = {}) {
  log::Fields all{{"event", event}, {"phase", phase}};
  all.insert(all.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  log::info(log_target, "playback trace", playback_fields(std::move(all)));
}

// A WARN "playback rejected" line with the phase and reason first, then any extra fields.
void reject(std::string_view phase, std::string_view reason, log::Fields fields = {}) {
  log::Fields all{{"phase", phase}, {"reason", reason}};
  all.insert(all.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  log::warn(log_target, "playback rejected", playback_fields(std::move(all)));
}

// A session that is unavailable never counts as playing, whatever its status.
bool is_playing(const MediaSession& session) {
  return session.available && session.status == PlaybackStatus::Playing;
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Returns copies of each available, playing session other than the target, in list order. Each
// search resumes after the previous match.
Sessions others_playing(const Sessions& sessions, std::string_view target_id) {
  Sessions others;
  for (auto it = find_other_playing(sessions.begin(), sessions.end(), target_id); it != sessions.end();
       it = find_other_playing(std::next(it), sessions.end(), target_id))
    others.push_back(*it);
  return others;
}

std::string_view failure_code(TransitionMode mode) {
  return mode == TransitionMode::Pause ? "pause_failed" : "stop_failed";
}

// The checks made before anything is sent: every other playing session is approved and can be
// silenced the way the mode asks. The failure code, or nothing.
std::optional<std::string> check_others(std::string_view phase, const Sessions& others, TransitionMode mode,
                                        const std::vector<std::string>& approved_ids) {
  // Approval is checked first, so a player that is both unapproved and unable to be silenced gives
  // playback_conflict rather than the mode's failure code.
  const bool all_approved =
      std::all_of(others.begin(), others.end(), [&](const MediaSession& s) { return contains(approved_ids, s.id); });
  if (!all_approved) {
    reject(phase, "unapproved_playing");
    return "playback_conflict";
  }
  const bool all_capable = std::all_of(others.begin(), others.end(), [&](const MediaSession& s) {
    // Pause mode needs the pause capability and stop mode needs the stop capability. An empty list
    // of others passes both checks.
    return mode == TransitionMode::Pause ? s.capabilities.pause : s.capabilities.stop;
  });
  if (!all_capable) {
    reject(phase, "transition_unsupported");
    return std::string(failure_code(mode));
  }
  return std::nullopt;
}

// Confirmed ends the wait, Waiting polls again, and Lost (which only pause mode returns) fails the
// wait at once.
enum class Silence { Confirmed, Lost, Waiting };

// In stop mode, silence is confirmed once none of the others is listed as available and playing,
// so a session that vanished counts as stopped. In pause mode, each of the others must still be
// found and be Paused: with others A and B, a list with A paused and B playing gives Waiting,
// while a list with only A paused gives Lost. A stopped session is not paused, so it keeps pause
// mode waiting.
Silence look_for_silence(TransitionMode mode, const Sessions& sessions, const Sessions& others) {
  if (others.empty()) return Silence::Confirmed;
  if (mode == TransitionMode::Stop) {
    if (sessions.empty()) return Silence::Confirmed;
    const bool still_playing = std::any_of(others.begin(), others.end(), [&](const MediaSession& other) {
      return std::any_of(sessions.begin(), sessions.end(),
                         [&](const MediaSession& s) { return s.id == other.id && is_playing(s); });
    });
    return still_playing ? Silence::Waiting : Silence::Confirmed;
  }
  if (sessions.empty()) return Silence::Lost;
  bool all_paused = true;
  for (const MediaSession& other : others) {
    const auto listed = find_session(sessions.begin(), sessions.end(), other.id);
    if (listed == sessions.end()) return Silence::Lost;
    all_paused = all_paused && listed->status == PlaybackStatus::Paused;
  }
  return all_paused ? Silence::Confirmed : Silence::Waiting;
}

class Transition {
 public:
  Transition(media::MediaBackend& catalog, std::string_view target_id, TransitionMode mode,
             const std::vector<std::string>& approved_ids, const TransitionTimings& timings)
      : catalog_(catalog), target_id_(target_id), mode_(mode), approved_ids_(approved_ids), timings_(timings) {}

  // before_silencing fills others, and the silence and wait phases use that list. Stop mode ends
  // once play is sent, while pause mode also waits for the target to report Playing.
  std::optional<std::string> run() {
    if (auto failed = initial()) return failed;
    if (auto failed = prepare_target()) return failed;
    Sessions others;
    if (auto failed = before_silencing(others)) return failed;
    if (auto failed = silence_others(others)) return failed;
    if (auto failed = wait_for_silence(others)) return failed;
    if (auto failed = before_play()) return failed;
    if (auto failed = play_target()) return failed;
    if (mode_ == TransitionMode::Stop) return std::nullopt;
    return confirm_start();
  }

 private:
  bool pausing() const { return mode_ == TransitionMode::Pause; }

  // Every snapshot is also traced under the phase name, so the logs show what each decision was
  // based on.
  Sessions snapshot(std::string_view phase) {
    Sessions sessions = catalog_.list_sessions();
    trace_player_selected(phase, sessions, target_id_, approved_ids_);
    return sessions;
  }

  std::optional<std::string> initial() {
    const Sessions sessions = snapshot("initial");
    // The target only needs to be listed by id here, even if it is unavailable. Readiness is
    // checked by prepare_target.
    const bool listed = std::any_of(sessions.begin(), sessions.end(),
                                    [&](const MediaSession& s) { return s.id == target_id_; });
    if (!listed) {
      reject("initial", "target_missing");
      return "player_unavailable";
    }
    return check_others("initial", others_playing(sessions, target_id_), mode_, approved_ids_);
  }

  std::optional<std::string> prepare_target() {
    constexpr std::string_view phase = "prepare_target";
    const auto started = Clock::now();
    trace("begin", phase);
    // The play capability is taken from the prepared session rather than from the earlier listing.
    auto prepared = catalog_.prepare_session(target_id_, std::nullopt);
    if (!prepared) {
      log::warn(log_target, "selected player could not be prepared",
                playback_fields({{"phase", phase},
                                 {"kind", prepared.error().kind_name()},
                                 {"elapsed_ms", elapsed_ms(started)}}));
      return "player_unavailable";
    }
    const bool play_enabled = prepared->capabilities.play;
    trace("ready", phase, {{"play_enabled", play_enabled}, {"elapsed_ms", elapsed_ms(started)}});
    if (!play_enabled) {
      reject(phase, "play_unsupported");
      return "play_failed";
    }
    return std::nullopt;
  }

  std::optional<std::string> before_silencing(Sessions& others) {
    const std::string_view phase = pausing() ? "before_pause" : "before_stop";
    // The sessions are listed again because the set of playing players may have changed while the
    // target was being prepared. The checks are repeated on this fresh list.
    others = others_playing(snapshot(phase), target_id_);
    return check_others(phase, others, mode_, approved_ids_);
  }

  std::optional<std::string> silence_others(const Sessions& others) {
    const std::string_view phase = pausing() ? "pause_other" : "stop_other";
    const media::MediaCommand command =
        pausing() ? media::MediaCommand(media::MediaCommand::Pause{}) : media::MediaCommand::Stop{};
    // Commands are sent one at a time in list order, and the first failed send ends the phase with
    // the mode's failure code.
    for (const MediaSession& other : others) {
      const auto started = Clock::now();
      trace("begin", phase, {{"sid", support::short_id(other.id)}});
      auto sent = catalog_.send_transition_command(other.id, command);
      if (!sent) return trace_transition_command_failed(phase, mode_, other, sent.error(), started);
      trace("api_accepted", phase, {{"sid", support::short_id(other.id)}, {"elapsed_ms", elapsed_ms(started)}});
    }
    return std::nullopt;
  }

  std::optional<std::string> wait_for_silence(const Sessions& others) {
    const std::string_view phase = pausing() ? "wait_for_pause" : "wait_for_stop";
    const auto started = Clock::now();
    // Silence is checked before the deadline, so at least one listing happens even with a zero
    // timeout, and a confirmation in the last poll wins over the timeout.
    const auto deadline = started + timings_.silence_confirmation;
    for (;;) {
      const Sessions sessions = catalog_.list_sessions();
      const Silence silence = look_for_silence(mode_, sessions, others);
      // Only pause mode can get here, which is why the trace label names pause.
      if (silence == Silence::Lost) {
        trace_player_selected("pause_session_lost", sessions, target_id_, approved_ids_);
        return std::string(failure_code(mode_));
      }
      if (silence == Silence::Confirmed) {
        trace_player_selected(pausing() ? "pause_confirmed" : "stop_confirmed", sessions, target_id_, approved_ids_);
        trace("confirmed", phase, {{"elapsed_ms", elapsed_ms(started)}});
        return std::nullopt;
      }
      if (Clock::now() >= deadline) {
        trace_player_selected(pausing() ? "pause_timeout" : "stop_timeout", sessions, target_id_, approved_ids_);
        reject(phase, "timeout", {{"elapsed_ms", elapsed_ms(started)}});
        return std::string(failure_code(mode_));
      }
      std::this_thread::sleep_for(timings_.poll_interval);
    }
  }

  std::optional<std::string> before_play() {
    const Sessions sessions = catalog_.list_sessions();
    // A session that started playing after the silencing also counts. There is no retry, so any
    // other player still playing gives playback_conflict.
    if (find_other_playing(sessions.begin(), sessions.end(), target_id_) == sessions.end()) return std::nullopt;
    snapshot("before_play_conflict");
    reject("before_play", "other_still_playing");
    return "playback_conflict";
  }

  std::optional<std::string> play_target() {
    constexpr std::string_view phase = "play_target";
    const auto started = Clock::now();
    trace("begin", phase);
    auto sent = catalog_.send_transition_command(target_id_, media::MediaCommand::Play{});
    // A failed play is logged, but the api_returned trace and the after_play snapshot are still
    // written before play_failed is returned.
    if (!sent) trace_play_command_failed(started, sent.error());
    trace("api_returned", phase, {{"success", sent.has_value()}, {"elapsed_ms", elapsed_ms(started)}});
    snapshot("after_play");
    if (!sent) return "play_failed";
    return std::nullopt;
  }

  // find_session needs the target to be available, so a target that is missing or unavailable
  // gives player_unavailable at once instead of waiting for the deadline.
  std::optional<std::string> confirm_start() {
    const auto deadline = Clock::now() + timings_.start_confirmation;
    for (;;) {
      const Sessions sessions = catalog_.list_sessions();
      const auto target = find_session(sessions.begin(), sessions.end(), target_id_);
      if (target == sessions.end()) return "player_unavailable";
      if (target->status == PlaybackStatus::Playing) {
        trace_player_selected("play_confirmed", sessions, target_id_, approved_ids_);
        return std::nullopt;
      }
      if (Clock::now() >= deadline) {
        trace_player_selected("play_timeout", sessions, target_id_, approved_ids_);
        return "play_failed";
      }
      std::this_thread::sleep_for(timings_.poll_interval);
    }
  }

  // Every member except mode_ is a reference or a view into the caller's data. That holds only
  // because a Transition lives only inside run_playback_transition.
  media::MediaBackend& catalog_;
  std::string_view target_id_;
  TransitionMode mode_;
  const std::vector<std::string>& approved_ids_;
  const TransitionTimings& timings_;
};

}  // namespace

std::string_view transition_name(TransitionMode mode) { return mode == TransitionMode::Pause ? "pause" : "stop"; }

// The first session that is available, Playing and not the target, or last if there is none.
SessionIterator find_other_playing(SessionIterator first, SessionIterator last, std::string_view target_id) {
  return std::find_if(first, last, [&](const MediaSession& s) { return is_playing(s) && s.id != target_id; });
}

// An unavailable session with the target id is not matched.
SessionIterator find_session(SessionIterator first, SessionIterator last, std::string_view target_id) {
  return std::find_if(first, last, [&](const MediaSession& s) { return s.available && s.id == target_id; });
}

std::optional<std::string> run_playback_transition(media::MediaBackend& catalog, const log::Span& span,
                                                   std::string_view target_id, TransitionMode mode,
                                                   const std::vector<std::string>& approved_ids,
                                                   const TransitionTimings& timings) {
  // The value from span.enter() is held until run() returns, so the whole transition runs inside
  // the span.
  const auto entered = span.enter();
  return Transition(catalog, target_id, mode, approved_ids, timings).run();
}

void trace_player_selected(std::string_view phase, const std::vector<media::MediaSession>& sessions,
                           std::string_view target_id, const std::vector<std::string>& approved_ids) {
  // target_found matches by id only, whatever the session's availability.
  const bool target_found =
      std::any_of(sessions.begin(), sessions.end(), [&](const MediaSession& s) { return s.id == target_id; });
  trace("snapshot", phase, {{"session_count", sessions.size()}, {"target_found", target_found}});
  for (const MediaSession& session : sessions) {
    const bool is_target = session.id == target_id;
    const bool approved = contains(approved_ids, session.id);
    // Sessions that are not the target, not approved and not playing are left out, so the trace
    // lists only sessions that can affect the switch.
    if (!is_target && !approved && !is_playing(session)) continue;
    trace("session", phase,
          {{"sid", support::short_id(session.id)},
           {"target", is_target},
           {"available", session.available},
           {"status", media::status_name(session.status)},
           {"play_enabled", session.capabilities.play},
           {"pause_enabled", session.capabilities.pause},
           {"stop_enabled", session.capabilities.stop},
           {"approved", approved}});
  }
}

// Logs the failed command and returns the mode's failure code, so silence_others can return the
// result directly.
std::string trace_transition_command_failed(std::string_view phase, TransitionMode mode,
                                            const media::MediaSession& session, const media::MediaError& error,
                                            Clock::time_point started) {
  log::warn(log_target, "transition command failed",
            playback_fields({{"phase", phase},
                             {"sid", support::short_id(session.id)},
                             {"kind", error.kind_name()},
                             {"elapsed_ms", elapsed_ms(started)}}));
  return std::string(failure_code(mode));
}

void trace_play_command_failed(Clock::time_point started, const media::MediaError& error) {
  log::warn(log_target, "play command failed",
            playback_fields({{"phase", "play_target"}, {"kind", error.kind_name()}, {"elapsed_ms", elapsed_ms(started)}}));
}

}  // namespace corvalin::server
