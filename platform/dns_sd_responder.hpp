#pragma once

// The DNS-SD responder the advertisement drives: the multicast DNS work itself (probing,
// announcing, answering queries, goodbye records) happens inside it, on a thread of its own fed
// through a command queue.
//
// On Linux the responder is Avahi's daemon reached through its client library
// (platform/linux/avahi_responder.hpp); tests use the simulated one (platform/sim/dns_sd.hpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/channel.hpp"
#include "support/result.hpp"

namespace corvalin::platform {

struct TxtEntry {
  std::string key;
  std::string value;

  friend bool operator==(const TxtEntry&, const TxtEntry&) = default;
};

// One service instance as it is handed to the responder.
struct ServiceDescription {
  std::string instance_name;  // any UTF-8 text, not escaped
  std::string service_type;   // "_name._tcp.local."
  std::string host_name;      // "label.local."
  std::uint16_t port = 0;
  std::vector<TxtEntry> txt;  // in the order they go on the wire
  // The responder publishes the host name's addresses from the machine's own interfaces and
  // follows them as they change.
  bool automatic_addresses = false;

  friend bool operator==(const ServiceDescription&, const ServiceDescription&) = default;
};

// Instance name, ".", service type: "Studio._corvalin._tcp.local.".
std::string full_name_of(const ServiceDescription& description);

// The checks every responder makes before it takes a description: the service type ends in
// "._tcp.local." or "._udp.local.", the host name ends in ".local.", TXT keys are non-empty
// ASCII without "=", and the DNS limits hold (an instance name or a host label of 1 to 63 bytes,
// a TXT entry "key=value" of at most 255 bytes). The error says what is wrong.
[[nodiscard]] Result<void, std::string> check_description(const ServiceDescription& description);

// The outcome of an unregister request, posted once by the responder.
using UnregisterReply = support::OneshotReceiver<Result<void, std::string>>;

// One responder instance. Destroying it releases the instance; it never asks the responder to
// stop. Called from any one thread at a time; the work itself runs on the responder's thread.
class DnsSdResponder {
 public:
  virtual ~DnsSdResponder() = default;

  // Queues the registration and returns at once: success, or why the description was refused or
  // could not be queued. Probing and announcing follow on the responder's thread. The service
  // stays registered until it is unregistered or the instance released, also across a restart of
  // the system's mDNS daemon.
  [[nodiscard]] virtual Result<void, std::string> register_service(const ServiceDescription& description) = 0;

  // Queues the withdrawal of the service registered under `full_name` (as full_name_of gave it)
  // and gives back the channel its outcome will arrive on; an error when the request cannot be
  // queued (the responder has stopped).
  [[nodiscard]] virtual Result<UnregisterReply, std::string> unregister_service(const std::string& full_name) = 0;
};

// Creates a new responder instance, or says why it could not be created.
using DnsSdResponderFactory = std::function<Result<std::unique_ptr<DnsSdResponder>, std::string>()>;

}  // namespace corvalin::platform
