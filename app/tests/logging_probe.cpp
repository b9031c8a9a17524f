// Starts logging as the program does, then logs one record of the core at each of DEBUG and INFO.

#include "app/logging.hpp"
#include "support/log.hpp"

int main() {
  corvalin::log::set_log_thread_name("main");
  corvalin::desktop::init_logging();
  corvalin::log::debug("corvalin_core::probe", "probe debug record");
  corvalin::log::info("corvalin_core::probe", "probe info record");
  return 0;
}
