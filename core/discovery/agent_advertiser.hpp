/*
 * Declares MdnsAdvertiser, which keeps one AdvertisementSettings, the system's by default, and
 * uses it for every advertisement it starts.
 */
#pragma once

// The agent's advertiser seam served by MdnsAdvertisement.

#include <cstdint>
#include <memory>
#include <string>

#include "core/agent/advertiser.hpp"
#include "core/discovery/advertisement.hpp"

namespace corvalin::discovery {

class MdnsAdvertiser final : public agent::ServiceAdvertiser {
 public:
  explicit MdnsAdvertiser(AdvertisementSettings settings = system_advertisement_settings())
      : settings_(std::move(settings)) {}

  Result<std::unique_ptr<agent::Advertisement>, std::string> start(const std::string& computer_name,
                                                                   std::uint16_t port,
                                                                   const std::string& device_id) override;

 private:
  // Copied into each MdnsAdvertisement::start call, so every advertisement gets its own responder
  // from this factory.
  AdvertisementSettings settings_;
};

}  // namespace corvalin::discovery
