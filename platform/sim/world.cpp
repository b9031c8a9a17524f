/*
 * Builds the simulated world from a JSON document and summarizes it. world_from_json walks the
 * top-level keys and hands each known section to its facility's parser. A successful parse
 * replaces the default member from World's initializers, while absent sections keep their
 * defaults. The first failing section or any unknown key ends the load with that error and no
 * world. load_world opens and parses the file without exceptions and then hands the document on.
 */
#include "platform/sim/world.hpp"

#include <fstream>
#include <sstream>

namespace corvalin::platform::sim {

World::World() = default;

// Puts a header line first, then one entry per facility in a fixed order, each followed by a
// newline.
std::string World::describe() const {
  std::ostringstream out;
  out << "simulated Mac\n";
  out << audio->describe() << "\n";
  out << now_playing->describe() << "\n";
  out << process_paths->describe() << "\n";
  out << music->describe() << "\n";
  out << apps->describe() << "\n";
  out << accessibility->describe() << "\n";
  out << bluetooth->describe() << "\n";
  // -- facility summaries go here --
  return out.str();
}

Result<std::shared_ptr<World>, std::string> world_from_json(const nlohmann::json& document) {
  // An array, string or number is rejected before any section is read.
  if (!document.is_object()) return make_unexpected(std::string("a world file holds one JSON object"));
  auto world = std::make_shared<World>();
  // nlohmann::json keeps object keys sorted. Sections are therefore parsed in key order, and when
  // several are faulty, the error names the first by that order.
  for (const auto& [section, value] : document.items()) {
    if (section == "audio") {
      auto audio = audio_from_json(value);
      if (!audio) return make_unexpected(audio.error());
      // Replaces the default-made facility; only the parsed object stays in the world.
      world->audio = std::move(*audio);
      continue;
    }
    if (section == "now_playing") {
      auto now_playing = now_playing_from_json(value);
      if (!now_playing) return make_unexpected(now_playing.error());
      world->now_playing = std::move(*now_playing);
      continue;
    }
    if (section == "process_paths") {
      auto process_paths = process_paths_from_json(value);
      if (!process_paths) return make_unexpected(process_paths.error());
      world->process_paths = std::move(*process_paths);
      continue;
    }
    if (section == "music") {
      auto music = music_from_json(value);
      if (!music) return make_unexpected(music.error());
      world->music = std::move(*music);
      continue;
    }
    if (section == "apps") {
      auto apps = apps_from_json(value);
      if (!apps) return make_unexpected(apps.error());
      world->apps = std::move(*apps);
      continue;
    }
    if (section == "accessibility") {
      auto accessibility = accessibility_from_json(value);
      if (!accessibility) return make_unexpected(accessibility.error());
      world->accessibility = std::move(*accessibility);
      continue;
    }
    if (section == "bluetooth") {
      auto bluetooth = bluetooth_radio_from_json(value);
      if (!bluetooth) return make_unexpected(bluetooth.error());
      world->bluetooth = std::move(*bluetooth);
      continue;
    }
    // -- facility sections go here: `if (section == "audio") { ...; continue; }` --
    (void)value;
    // For example, a key "printer" gives "unknown world section: printer".
    return make_unexpected("unknown world section: " + section);
  }
  return world;
}

Result<std::shared_ptr<World>, std::string> load_world(const std::filesystem::path& path) {
  std::ifstream in(path);
  // A missing or unreadable file fails here, before any parsing.
  if (!in) return make_unexpected("cannot open world file " + path.string());
  // With exceptions off, malformed JSON comes back as a discarded value instead of throwing, and
  // the next line checks for it.
  nlohmann::json document = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return make_unexpected("world file " + path.string() + " is not valid JSON");
  return world_from_json(document);
}

}  // namespace corvalin::platform::sim
