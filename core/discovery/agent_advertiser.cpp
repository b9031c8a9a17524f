/*
 * Serves the agent's advertiser seam with MdnsAdvertisement. start starts an advertisement with
 * the advertiser's stored settings and hands it back wrapped in a Handle behind
 * agent::Advertisement. Destroying the handle destroys the advertisement, so the service is
 * withdrawn at most once by release and the responder freed.
 */
#include "core/discovery/agent_advertiser.hpp"

#include <utility>

namespace corvalin::discovery {

namespace {

// Releasing it releases the advertisement, which withdraws only when it was not withdrawn before.
class Handle final : public agent::Advertisement {
 public:
  explicit Handle(MdnsAdvertisement advertisement) : advertisement_(std::move(advertisement)) {}
  // Forwards every call; each call sends a new unregister request.
  void withdraw() override { advertisement_.withdraw(); }

 private:
  MdnsAdvertisement advertisement_;
};

}  // namespace

Result<std::unique_ptr<agent::Advertisement>, std::string> MdnsAdvertiser::start(const std::string& computer_name,
                                                                                 std::uint16_t port,
                                                                                 const std::string& device_id) {
  auto started = MdnsAdvertisement::start(computer_name, port, device_id, settings_);
  // The responder's error text is passed on unchanged.
  if (!started) return make_unexpected(std::move(started.error()));
  return std::unique_ptr<agent::Advertisement>(std::make_unique<Handle>(std::move(*started)));
}

}  // namespace corvalin::discovery
