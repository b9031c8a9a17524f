/*
 * Registers the page's two update commands in a CommandTable. check_for_update runs on the command
 * path and awaits one whole update run before answering. restart_to_update is added to run on the
 * main thread and tries to replace the process.
 */
#include "app/desktop/update_commands.hpp"

#include "app/desktop/update_task.hpp"
#include "app/update/bundle.hpp"

namespace corvalin::desktop {

namespace {

support::Task<CommandAnswer> check_for_update(CommandCall call) {
  // The command fails with the managed-state lookup's error when no UpdateState is managed, before
  // any run starts.
  if (auto updates = call.managed<UpdateState>(); !updates) co_return make_unexpected(updates.error());
  auto running = check_and_install_update(call.app);
  co_await std::move(running);
  co_return nullptr;
}

// Main thread. Neither the exit run events nor the agent's shutdown run on this path.
void restart_to_update(shell::App&, shell::Invocation call) {
  auto bundle = update::launch_bundle();
  // Inside an installed bundle the restart targets the bundle's executable, otherwise the running
  // program's own file; either failure becomes the rejection.
  auto executable = bundle ? Result<std::filesystem::path, std::string>(bundle->executable()) : update::running_executable();
  if (!executable) {
    call.responder.reject(executable.error());
    return;
  }
  // When restart_into returns, the restart did not happen, so its text is what the caller gets.
  call.responder.reject(update::restart_into(*executable));
}

}  // namespace

void add_update_commands(CommandTable& table) {
  table.add("check_for_update", &check_for_update);
  table.add_main_thread("restart_to_update", &restart_to_update);
}

}  // namespace corvalin::desktop
