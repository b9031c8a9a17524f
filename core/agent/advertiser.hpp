#pragma once

// What the agent needs of the DNS-SD registration: start one for a computer name, a port and the
// desktop's device id, and withdraw it. The discovery module supplies the real one; on a system
// without a responder the stand-in below fails, and the agent serves on without discovery.

#include <cstdint>
#include <memory>
#include <string>

#include "support/result.hpp"

namespace corvalin::agent {

// One running registration. Its owner (the agent) calls it from one thread at a time.
class Advertisement {
 public:
  // Releasing a registration that was never withdrawn withdraws it first; releasing one that was
  // withdrawn (the old one after a successful rename) does nothing more.
  virtual ~Advertisement() = default;

  // Removes the service from the network and keeps the handle; blocks at most 500 ms for the
  // responder's answer and reports nothing. May run more than once; a repeat changes nothing.
  virtual void withdraw() = 0;
};

// Starts registrations. Called on the agent's thread (blocking: it does not wait for the network).
class ServiceAdvertiser {
 public:
  virtual ~ServiceAdvertiser() = default;

  // Registers the service under `computer_name` (as given, possibly empty) for `port` and
  // `device_id`; the responder's error text when it cannot.
  [[nodiscard]] virtual Result<std::unique_ptr<Advertisement>, std::string> start(const std::string& computer_name,
                                                                                  std::uint16_t port,
                                                                                  const std::string& device_id) = 0;
};

// The stand-in where no responder is wired in: every start fails with `unavailable_text`.
class UnavailableAdvertiser final : public ServiceAdvertiser {
 public:
  static constexpr std::string_view unavailable_text = "no DNS-SD responder on this system";

  Result<std::unique_ptr<Advertisement>, std::string> start(const std::string& computer_name, std::uint16_t port,
                                                            const std::string& device_id) override;
};

}  // namespace corvalin::agent
