#pragma once

// A simulated DNS-SD responder: the services its instances have registered (what phones would
// find), and switches for the ways a responder lets its caller down: it cannot be created, it
// refuses a registration, it never answers an unregister request, or it has stopped.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dns_sd_responder.hpp"

namespace corvalin::platform::sim {

class DnsSdNetwork {
 public:
  DnsSdNetwork();

  // Creates responder instances on this network. Instances keep the network's state alive.
  DnsSdResponderFactory factory() const;

  // With a text, creating an instance fails with it.
  void fail_creation(std::optional<std::string> text);
  // With a text, a registration that passes the responder's checks is refused with it.
  void refuse_registrations(std::optional<std::string> text);
  // When false, unregister requests are carried out but never answered (their channel stays open).
  void answer_unregisters(bool answer);
  // Every instance stops taking commands.
  void stop();

  // The services registered now, in the order they were registered.
  std::vector<ServiceDescription> services() const;
  std::size_t unregister_requests() const;
  // Instances created and not yet released.
  std::size_t live_responders() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvalin::platform::sim
