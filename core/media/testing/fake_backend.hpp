#pragma once

// A scripted MediaBackend for tests: what it lists and answers is set by the test, every call is
// recorded, and the test holds the sending end of its event queue. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/media/backend.hpp"
#include "support/channel.hpp"

namespace corvalin::media::testing {

class FakeBackend final : public MediaBackend {
 public:
  // One recorded call: the operation's name and the arguments it had.
  struct Call {
    std::string operation;  // "list_sessions", "send_command", ... as on MediaBackend
    std::optional<std::string> session_id;
    std::optional<MediaCommand> command;
    std::optional<bool> transition;               // send_command_with_source
    std::optional<std::string> window_identity;   // prepare_session

    bool operator==(const Call&) const = default;
  };

  FakeBackend();

  // --- Script ---------------------------------------------------------------------------------
  void set_sessions(std::vector<MediaSession> sessions);
  void set_current_session_id(std::optional<std::string> session_id);
  void set_running_apps(std::vector<RunningApp> apps);
  void set_artwork(const std::string& session_id, std::optional<Artwork> artwork);
  // The answer of send_command and send_transition_command (success by default).
  void set_command_result(Result<void, MediaError> result);
  void set_reachable(bool reachable);
  // The answer of prepare_session. By default: the listed session with that id, else
  // SessionNotFound.
  void set_prepare_result(std::optional<Result<MediaSession, MediaError>> result);

  // Sends an event on the backend's queue; false once the receiving end is gone.
  bool emit(MediaEvent event);
  // Drops the fake's sending end: the queue closes for the receiver (once it is empty).
  void close_events();

  // --- Recorded calls -------------------------------------------------------------------------
  std::vector<Call> calls() const;
  // Calls of one operation only.
  std::vector<Call> calls(std::string_view operation) const;
  std::size_t call_count(std::string_view operation) const;
  void clear_calls();
  // Blocks until `operation` has been called at least `count` times since construction or the
  // last clear_calls; false when `timeout` passed first.
  bool wait_for_calls(std::string_view operation, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // --- MediaBackend ---------------------------------------------------------------------------
  std::vector<MediaSession> list_sessions() override;
  std::optional<std::string> current_session_id() override;
  Result<void, MediaError> send_command(std::string_view session_id, const MediaCommand& command) override;
  std::optional<Artwork> artwork_for(std::string_view session_id) override;
  std::optional<support::Receiver<MediaEvent>> take_events() override;
  std::vector<RunningApp> running_apps() override;
  Result<void, MediaError> send_transition_command(std::string_view session_id, const MediaCommand& command) override;
  // Classifies by the listed session's app name ("unknown"/"unknown" for an unlisted id), then
  // sends through send_transition_command or send_command.
  Result<MediaSource, MediaError> send_command_with_source(std::string_view session_id, const MediaCommand& command,
                                                          bool transition) override;
  bool is_session_reachable(std::string_view session_id) override;
  Result<MediaSession, MediaError> prepare_session(std::string_view session_id,
                                                   std::optional<std::string_view> window_identity) override;

 private:
  void record_locked(Call call);

  mutable std::mutex mutex_;
  mutable std::condition_variable called_;
  std::vector<MediaSession> sessions_;
  std::optional<std::string> current_session_id_;
  std::vector<RunningApp> apps_;
  std::map<std::string, Artwork, std::less<>> artwork_;
  Result<void, MediaError> command_result_;
  bool reachable_ = true;
  std::optional<Result<MediaSession, MediaError>> prepare_result_;
  std::vector<Call> calls_;
  std::optional<support::Sender<MediaEvent>> events_sender_;
  std::optional<support::Receiver<MediaEvent>> events_receiver_;
};

}  // namespace corvalin::media::testing
