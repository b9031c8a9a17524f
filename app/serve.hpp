#pragma once

// `corvalin serve`: the agent without a desktop, over the simulated Mac of a world file. It
// prints the control port, serves phones until SIGINT or SIGTERM, then stops accepting and ends.

#include <filesystem>
#include <optional>

namespace corvalin::app {

struct ServeOptions {
  std::filesystem::path world;
  // The control door's socket (debug and asan builds); nothing keeps the door shut.
  std::optional<std::filesystem::path> control_socket;
};

// Runs until a stop signal; the process's exit code (it does not return on a clean stop: the
// process ends there, leaving the agent's threads to end with it).
int serve(const ServeOptions& options);

}  // namespace corvalin::app
