#pragma once

// The DNS-SD registration that makes the control server visible to phones on the local network:
// service type "_corvalin._tcp.local.", the computer name as the instance name, a host name of
// our own built from the computer name and the device id, the control port, and the TXT entries
// id, name and ver in that order. Every advertisement has a responder instance of its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "platform/dns_sd_responder.hpp"

namespace corvalin::discovery {

inline constexpr std::string_view service_type = "_corvalin._tcp.local.";
inline constexpr std::string_view fallback_host_label = "corvalin-pc";
// The instance name when the computer name gives none (it is empty): a DNS label cannot be empty.
inline constexpr std::string_view fallback_instance_name = "Corvalin";
inline constexpr std::string_view protocol_version = "1";
inline constexpr std::chrono::milliseconds withdraw_limit{500};

// The computer name with every character that is not an ASCII letter or digit replaced by one
// "-" (per character, not per byte); "corvalin-pc" when that leaves nothing.
std::string host_label_of(std::string_view computer_name);

// What start hands to the responder. Names too long for DNS are cut at a UTF-8 character
// boundary: the instance name to 63 bytes, the host label so that "label-<8 bytes of the id>"
// stays within 63 bytes, TXT values so that each "key=value" stays within 255 bytes. An instance
// name that comes out empty is "Corvalin"; the TXT "name" keeps the computer name as given.
platform::ServiceDescription describe_service(std::string_view computer_name, std::uint16_t port,
                                              std::string_view device_id);

struct AdvertisementSettings {
  // Where the responder instances come from; by default the system's responder.
  platform::DnsSdResponderFactory responder;
  // How long withdraw waits for the responder's answer (monotonic clock).
  std::chrono::milliseconds withdraw_limit = discovery::withdraw_limit;
};

// The system's responder: Avahi's daemon on Linux.
AdvertisementSettings system_advertisement_settings();

class MdnsAdvertisement {
 public:
  // Creates a responder instance and registers the service on it. Blocking, but it does not wait
  // for the service to appear on the network. The error is the responder's own text, unchanged.
  [[nodiscard]] static Result<MdnsAdvertisement, std::string> start(
      std::string_view computer_name, std::uint16_t port, std::string_view device_id,
      const AdvertisementSettings& settings = system_advertisement_settings());

  MdnsAdvertisement(MdnsAdvertisement&& other) noexcept;
  // Releases this advertisement (see the destructor), then takes the other's place.
  MdnsAdvertisement& operator=(MdnsAdvertisement&& other) noexcept;
  MdnsAdvertisement(const MdnsAdvertisement&) = delete;
  MdnsAdvertisement& operator=(const MdnsAdvertisement&) = delete;
  // Withdraws the service unless it was withdrawn before (a withdrawn advertisement is never
  // registered again, so the replacement after a rename costs no second withdrawal), then
  // releases the responder instance.
  ~MdnsAdvertisement();

  // Asks the responder to unregister the service and waits for its answer at most the withdraw
  // limit; the answer, the time-out and a responder that has stopped are all ignored. May run
  // more than once; each call asks again. Runs on the caller's thread.
  void withdraw() const;

  // Instance name, ".", service type, as the description was composed.
  const std::string& full_name() const { return full_name_; }

 private:
  MdnsAdvertisement(std::unique_ptr<platform::DnsSdResponder> responder, std::string full_name,
                    std::chrono::milliseconds withdraw_limit);
  void release();

  std::unique_ptr<platform::DnsSdResponder> responder_;
  std::string full_name_;
  std::chrono::milliseconds withdraw_limit_;
  mutable bool withdrawn_ = false;
};

}  // namespace corvalin::discovery
