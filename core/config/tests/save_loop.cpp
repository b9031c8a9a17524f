// Saves config.json at the given path over and over, the small record and the large in turn,
// until it is killed.

#include "core/config/tests/save_loop.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const corvalin::config::Config records[] = {corvalin::config::testing::loop_config(false),
                                              corvalin::config::testing::loop_config(true)};
  for (unsigned round = 0;; ++round) {
    if (!records[round % 2].save(argv[1])) return 1;
  }
}
