// The program. For now: starts the runtime and the simulated Mac and prints what it holds.
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/support/log.hpp"
#include "core/support/runtime.hpp"
#include "platform/sim/world.hpp"

int main(int argc, char** argv) {
  using namespace corvalin;
  log::add_sink(std::make_shared<log::StderrSink>());
  std::filesystem::path world_path = "tools/worlds/default.json";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--world") world_path = argv[i + 1];

  auto world = platform::sim::load_world(world_path);
  if (!world) {
    std::fprintf(stderr, "corvalin: %s\n", world.error().c_str());
    return 1;
  }
  support::Runtime runtime;
  std::printf("%s", (*world)->describe().c_str());
  return 0;
}
