#pragma once

// A volume controller that reports one fixed state and accepts every change without effect.

#include <optional>
#include <string>

#include "core/volume/controller.hpp"

namespace corvalin::server::testing {

class SteadyVolume final : public volume::VolumeController {
 public:
  volume::VolumeState output_state() const override { return {.volume = 0.5f, .muted = false}; }
  Result<void, std::string> set_output_volume(float) override { return {}; }
  Result<void, std::string> set_output_mute(bool) override { return {}; }
  std::optional<support::Receiver<volume::VolumeState>> take_changes() override { return std::nullopt; }
};

}  // namespace corvalin::server::testing
