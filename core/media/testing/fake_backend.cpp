/*
 * An in-memory media backend for tests. Setters script the sessions, apps, artwork, command
 * result, reachability and prepare result, all under one mutex. Every backend method records a
 * Call before returning the scripted value, and wait_for_calls blocks on a condition variable that
 * each recorded call signals, so a test can wait for work done on another thread. The event
 * channel is created up front. take_events hands out the receiver once, and close_events drops the
 * sender, after which emit returns false.
 */
#include "core/media/testing/fake_backend.hpp"

#include <algorithm>

namespace corvalin::media::testing {

FakeBackend::FakeBackend() {
  // The sender stays here for emit; the receiver waits until take_events claims it.
  auto [sender, receiver] = support::unbounded<MediaEvent>();
  events_sender_.emplace(std::move(sender));
  events_receiver_.emplace(std::move(receiver));
}

void FakeBackend::set_sessions(std::vector<MediaSession> sessions) {
  std::lock_guard lock(mutex_);
  sessions_ = std::move(sessions);
}

void FakeBackend::set_current_session_id(std::optional<std::string> session_id) {
  std::lock_guard lock(mutex_);
  current_session_id_ = std::move(session_id);
}

void FakeBackend::set_running_apps(std::vector<RunningApp> apps) {
  std::lock_guard lock(mutex_);
  apps_ = std::move(apps);
}

void FakeBackend::set_artwork(const std::string& session_id, std::optional<Artwork> artwork) {
  std::lock_guard lock(mutex_);
  if (artwork) {
    // A second artwork for the same id replaces the first, and nullopt removes it.
    artwork_.insert_or_assign(session_id, std::move(*artwork));
  } else {
    artwork_.erase(session_id);
  }
}

// The same result answers both send_command and send_transition_command until it is set again.
void FakeBackend::set_command_result(Result<void, MediaError> result) {
  std::lock_guard lock(mutex_);
  command_result_ = std::move(result);
}

void FakeBackend::set_reachable(bool reachable) {
  std::lock_guard lock(mutex_);
  reachable_ = reachable;
}

// A non-empty result overrides the lookup in prepare_session for every id; nullopt restores the
// lookup.
void FakeBackend::set_prepare_result(std::optional<Result<MediaSession, MediaError>> result) {
  std::lock_guard lock(mutex_);
  prepare_result_ = std::move(result);
}

bool FakeBackend::emit(MediaEvent event) {
  std::lock_guard lock(mutex_);
  // False once close_events has dropped the sender; otherwise it is the send's own result.
  return events_sender_ && events_sender_->send(std::move(event));
}

void FakeBackend::close_events() {
  std::lock_guard lock(mutex_);
  events_sender_.reset();
}

// Returns a copy, so callers can read it without holding the lock.
std::vector<FakeBackend::Call> FakeBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<FakeBackend::Call> FakeBackend::calls(std::string_view operation) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> matching;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(matching),
               [&](const Call& call) { return call.operation == operation; });
  return matching;
}

std::size_t FakeBackend::call_count(std::string_view operation) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& call) { return call.operation == operation; }));
}

void FakeBackend::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

bool FakeBackend::wait_for_calls(std::string_view operation, std::size_t count,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is rechecked under the lock on every wakeup. It counts all matching calls since
  // the last clear_calls, not only new ones: with one Pause already recorded, waiting for 2 needs
  // only one more. The result is false if the timeout passes first.
  return called_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& call) {
             return call.operation == operation;
           })) >= count;
  });
}

// The caller must already hold mutex_. notify_all wakes every waiter, so each can recheck its own
// operation.
void FakeBackend::record_locked(Call call) {
  calls_.push_back(std::move(call));
  called_.notify_all();
}

std::vector<MediaSession> FakeBackend::list_sessions() {
  std::lock_guard lock(mutex_);
  record_locked({.operation = "list_sessions"});
  return sessions_;
}

std::optional<std::string> FakeBackend::current_session_id() {
  std::lock_guard lock(mutex_);
  record_locked({.operation = "current_session_id"});
  return current_session_id_;
}

Result<void, MediaError> FakeBackend::send_command(std::string_view session_id, const MediaCommand& command) {
  std::lock_guard lock(mutex_);
  record_locked({.operation = "send_command", .session_id = std::string(session_id), .command = command});
  return command_result_;
}

std::optional<Artwork> FakeBackend::artwork_for(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  record_locked({.operation = "artwork_for", .session_id = std::string(session_id)});
  const auto it = artwork_.find(session_id);
  if (it == artwork_.end()) return std::nullopt;
  return it->second;
}

std::optional<support::Receiver<MediaEvent>> FakeBackend::take_events() {
  std::lock_guard lock(mutex_);
  record_locked({.operation = "take_events"});
  // Moving out of an optional leaves it engaged, so the reset is what makes a second call return
  // nullopt.
  std::optional<support::Receiver<MediaEvent>> receiver = std::move(events_receiver_);
  events_receiver_.reset();
  return receiver;
}

std::vector<RunningApp> FakeBackend::running_apps() {
  std::lock_guard lock(mutex_);
  record_locked({.operation = "running_apps"});
  return apps_;
}

Result<void, MediaError> FakeBackend::send_transition_command(std::string_view session_id,
                                                              const MediaCommand& command) {
  std::lock_guard lock(mutex_);
  record_locked({.operation = "send_transition_command", .session_id = std::string(session_id), .command = command});
  return command_result_;
}

Result<MediaSource, MediaError> FakeBackend::send_command_with_source(std::string_view session_id,
                                                                      const MediaCommand& command, bool transition) {
  // Kept when the session is not listed.
  MediaSource source{"unknown", "unknown"};
  {
    // The block releases mutex_ before the send below, because send_command and
    // send_transition_command lock it again.
    std::lock_guard lock(mutex_);
    record_locked({.operation = "send_command_with_source",
                   .session_id = std::string(session_id),
                   .command = command,
                   .transition = transition});
    const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                                 [&](const MediaSession& session) { return session.id == session_id; });
    if (it != sessions_.end()) source = classify_media_source(it->id, it->app_name);
  }
  // Records a second Call, under the send's own name, after the send_command_with_source one.
  auto sent = transition ? send_transition_command(session_id, command) : send_command(session_id, command);
  // The send's error passes through unchanged; the source is returned only on success.
  if (!sent) return make_unexpected(sent.error());
  return source;
}

bool FakeBackend::is_session_reachable(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  record_locked({.operation = "is_session_reachable", .session_id = std::string(session_id)});
  // A single flag answers for every session id.
  return reachable_;
}

Result<MediaSession, MediaError> FakeBackend::prepare_session(std::string_view session_id,
                                                              std::optional<std::string_view> window_identity) {
  std::lock_guard lock(mutex_);
  record_locked({.operation = "prepare_session",
                 .session_id = std::string(session_id),
                 .window_identity = window_identity ? std::optional<std::string>(*window_identity) : std::nullopt});
  // A scripted result wins, even for an id that is not listed.
  if (prepare_result_) return *prepare_result_;
  const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                               [&](const MediaSession& session) { return session.id == session_id; });
  // Without a scripted result, an unlisted id yields SessionNotFound carrying that id.
  if (it == sessions_.end()) return make_unexpected(MediaError::SessionNotFound{std::string(session_id)});
  return *it;
}

}  // namespace corvalin::media::testing
