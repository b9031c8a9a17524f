#pragma once

// The simulated Mac: one object holding the simulated state of every macOS facility the agent
// reaches through platform/. Tests build one and change it from the outside; the run command loads
// one from a small JSON world file so the program has something real to show and control.
//
// Each facility keeps its own simulated state in its own class (platform/sim/<facility>.hpp) and
// appears here as one shared member; the world file has one section per facility.

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/result.hpp"
#include "platform/sim/accessibility.hpp"
#include "platform/sim/apps.hpp"
#include "platform/sim/audio.hpp"
#include "platform/sim/bluetooth_radio.hpp"
#include "platform/sim/music.hpp"
#include "platform/sim/now_playing.hpp"
#include "platform/sim/process_paths.hpp"

namespace corvalin::platform::sim {

class World {
 public:
  World();

  // Facilities (each shared so the seam implementations handed to the agent can hold them).
  std::shared_ptr<SimAudio> audio = std::make_shared<SimAudio>();  // output devices, volume, mute
  std::shared_ptr<SimNowPlaying> now_playing = std::make_shared<SimNowPlaying>();  // the media adapter's session
  std::shared_ptr<SimProcessPaths> process_paths = std::make_shared<SimProcessPaths>();  // proc_pidpath
  std::shared_ptr<SimMusic> music = std::make_shared<SimMusic>();  // Apple Music through Apple Events
  std::shared_ptr<SimApps> apps = std::make_shared<SimApps>();  // running applications (osascript), window list
  std::shared_ptr<SimAccessibility> accessibility = std::make_shared<SimAccessibility>();  // trust, element trees
  std::shared_ptr<SimBluetoothRadio> bluetooth = SimBluetoothRadio::create();  // the radio and the phones near it
  // -- facilities go here --

  // Human-readable summary of everything the world holds, for the demo.
  std::string describe() const;
};

// Builds a world from the JSON text of a world file. Unknown sections are an error.
[[nodiscard]] Result<std::shared_ptr<World>, std::string> world_from_json(const nlohmann::json& document);
[[nodiscard]] Result<std::shared_ptr<World>, std::string> load_world(const std::filesystem::path& path);

}  // namespace corvalin::platform::sim
