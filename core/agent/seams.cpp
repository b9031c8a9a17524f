/*
 * Provides the agent's starters for when no platform service exists, which always fail with
 * unavailable_text, and the shutdown shared by running peripherals. Shutdown fires the stop
 * signal, then joins the loop task for at most `limit`.
 */
#include "core/agent/advertiser.hpp"
#include "core/agent/bluetooth.hpp"

namespace corvalin::agent {

Result<std::unique_ptr<Advertisement>, std::string> UnavailableAdvertiser::start(const std::string&, std::uint16_t,
                                                                                 const std::string&) {
  return make_unexpected(std::string(unavailable_text));
}

support::Task<Result<std::unique_ptr<RunningPeripheral>, std::string>> UnavailableBluetooth::start(std::string,
                                                                                                   std::uint16_t,
                                                                                                   std::string) {
  co_return make_unexpected(std::string(unavailable_text));
}

support::Task<void> RunningPeripheral::shutdown(std::chrono::milliseconds limit) {
  stop();
  auto& loop = loop_task();
  // A handle that holds no task leaves nothing to join, so the stop signal alone ends the
  // shutdown.
  if (!loop.valid()) co_return;
  auto joined = co_await support::timeout(limit, loop.join());
  // Only a join cut off by the timeout aborts the loop; a loop that ended in time is left as it
  // is.
  if (!joined) loop.abort();
}

}  // namespace corvalin::agent
