#pragma once

// Updates as the desktop runs them: one run checks the update host and, for a newer release,
// downloads, verifies and installs it, showing its progress in UpdateState (checking,
// downloading, then ready, up to date or error) and announcing a ready update with a desktop
// notification. The update task runs a check a minute after start and then an hour after each
// run has ended; the page asks for one with check_for_update. Runs never overlap: a run that
// finds one under way (or an update ready) ends at once.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/desktop/update_state.hpp"
#include "app/shell/application.hpp"
#include "app/update/updater.hpp"
#include "support/task.hpp"

namespace corvalin::desktop {

struct UpdateTiming {
  std::chrono::steady_clock::duration first_check = std::chrono::seconds(60);
  std::chrono::steady_clock::duration interval = std::chrono::seconds(3600);  // from the end of a run
};

// Replaces the status under the update-state lock.
void set_update_status(UpdateState& state, UpdateStatus status);

// The ready notification's body in the language `code` (English for any other) for `version`.
std::string update_ready_body(std::string_view code, std::string_view version);

using BuildUpdater = std::function<Result<std::shared_ptr<update::Updater>, std::string>()>;
// Shows the ready notification for a version; its failures are its own.
using AnnounceReady = std::function<support::Task<void>(std::string version)>;

// One run over the given updater and announcement.
support::Task<void> check_and_install_update(std::shared_ptr<UpdateState> state, BuildUpdater build,
                                             AnnounceReady announce);
// One run of the application's updater (its settings from the application context).
support::Task<void> check_and_install_update(std::shared_ptr<shell::App> app);

// The update task: for the life of the application.
support::Task<void> run_update_task(std::weak_ptr<shell::App> app, UpdateTiming timing = {});

// The set-up hook's step: notes the installed bundle the program started from, then starts the
// update task.
void start_update_task(shell::App& app);

}  // namespace corvalin::desktop
