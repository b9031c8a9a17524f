#pragma once

// MacMediaBackend: the MediaBackend that talks to the Mac. It combines the system's now-playing
// session, which the media adapter's stream keeps in the shared AdapterState (thread
// `corvalin-media`), with the adapter's now-playing clients, of which Apple Music and Google Chrome
// (with its installed web apps) are listed, probed through Apple Events and Accessibility.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/media/backend.hpp"
#include "core/media/macos/adapter_paths.hpp"
#include "core/media/macos/adapter_process.hpp"
#include "core/media/macos/adapter_state.hpp"
#include "core/media/macos/seams.hpp"
#include "core/media/macos/supervisor.hpp"
#include "support/channel.hpp"

namespace corvalin::media::macos {

struct MacMediaSettings {
  std::string perl_program = std::string(default_perl_program);
  // Added to the environment of the adapter's processes (on Linux: where the simulated Mac keeps
  // the now-playing state).
  std::vector<std::pair<std::string, std::string>> adapter_environment;
  RestartTiming restart;
  // How long one of the adapter's one-shot requests may run before it is ended.
  std::chrono::milliseconds adapter_request_time_limit = default_adapter_request_time_limit;
};

class MacMediaBackend final : public MediaBackend {
 public:
  // Takes the adapter's first snapshot and starts `corvalin-media`. Fails with the `get`
  // request's error (nothing is left running), or with the system's text when the thread cannot
  // be created.
  [[nodiscard]] static Result<std::unique_ptr<MacMediaBackend>, MediaError> create(AdapterPaths paths,
                                                                                 MacMediaPlatform platform = {},
                                                                                 MacMediaSettings settings = {});

  // Tells the supervisor to end, ends the adapter process of the current run (SIGTERM, then reaps
  // it) and leaves the supervisor to end by itself.
  ~MacMediaBackend() override;
  MacMediaBackend(const MacMediaBackend&) = delete;
  MacMediaBackend& operator=(const MacMediaBackend&) = delete;

  // Every operation may be called from several threads at once; each may start child processes
  // and platform calls on the calling thread.

  // The adapter's session, then Music's and Chrome's clients as far as they can be probed.
  std::vector<MediaSession> list_sessions() override;
  std::optional<std::string> current_session_id() override;
  // The adapter's artwork, when it belongs to that session.
  std::optional<Artwork> artwork_for(std::string_view session_id) override;
  std::optional<support::Receiver<MediaEvent>> take_events() override;
  std::vector<RunningApp> running_apps() override;

  // Commands and session preparation (session_commands.cpp).
  Result<void, MediaError> send_command(std::string_view session_id, const MediaCommand& command) override;
  Result<void, MediaError> send_transition_command(std::string_view session_id, const MediaCommand& command) override;
  Result<MediaSource, MediaError> send_command_with_source(std::string_view session_id, const MediaCommand& command,
                                                          bool transition) override;
  bool is_session_reachable(std::string_view session_id) override;
  Result<MediaSession, MediaError> prepare_session(std::string_view session_id,
                                                   std::optional<std::string_view> window_identity) override;

 private:
  MacMediaBackend(AdapterLaunch launch, MacMediaPlatform platform, std::shared_ptr<SharedAdapterState> state,
                  support::Receiver<MediaEvent> events);

  // A listed client of Music or Chrome, or nothing when it is skipped.
  std::optional<MediaSession> client_session(const nlohmann::json& client,
                                             const std::optional<std::string>& current_session_id);

  AdapterLaunch launch_;  // the script and framework paths, and how perl runs them
  MacMediaPlatform platform_;
  std::shared_ptr<SharedAdapterState> state_;                                       // shared with the supervisor
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);  // tells it to end
  std::shared_ptr<AdapterChildSlot> adapter_child_ = std::make_shared<AdapterChildSlot>();
  std::thread supervisor_;  // depends on: state_, stop_, adapter_child_ (shares them); detached at teardown
  std::mutex command_lock_;  // serialises send_command (whose requests all have time limits)
  support::TakeOnce<support::Receiver<MediaEvent>> events_;
};

}  // namespace corvalin::media::macos
