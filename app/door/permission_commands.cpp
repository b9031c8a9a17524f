/*
 * Registers two world commands that set and report the simulated Music Automation permission and
 * Accessibility trust. Each applies only the arguments present, refuses a present one of the wrong
 * type or name, then answers the current state with the part's prompt count. Checks run in order,
 * so a bad consent_answer is refused after a valid permission was already applied.
 */
#include "app/door/permission_commands.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace corvalin::door {

namespace {

using platform::sim::MusicPermission;
using World = std::shared_ptr<platform::sim::World>;

// One table serves both ways: names to values for the argument, values to names for the answer. A
// new state needs an entry here and a larger array size.
constexpr std::array<std::pair<MusicPermission, const char*>, 3> permission_names = {
    {{MusicPermission::Granted, "granted"},
     {MusicPermission::Denied, "denied"},
     {MusicPermission::ConsentNeeded, "consent_needed"}}};

// A linear search over the table's entries; a value not in the table falls through to the empty
// name.
const char* permission_name(MusicPermission permission) {
  for (const auto& [value, name] : permission_names)
    if (value == permission) return name;
  return "";
}

support::Task<Answer> world_music(World world, Json arguments) {
  platform::sim::SimMusic& music = *world->music;
  if (optional_argument(arguments, "permission")) {
    auto name = string_argument(arguments, "permission");
    if (!name) co_return make_unexpected(std::move(name.error()));
    // Matching is exact and case-sensitive, so "Granted" is refused.
    const auto found = std::find_if(permission_names.begin(), permission_names.end(),
                                     [&](const auto& entry) { return *name == entry.second; });
    if (found == permission_names.end())
      co_return make_unexpected(std::string(R"(argument `permission` must be "granted", "denied" or "consent_needed")"));
    music.set_permission(found->first);
  }
  if (optional_argument(arguments, "consent_answer")) {
    auto grant = bool_argument(arguments, "consent_answer");
    if (!grant) co_return make_unexpected(std::move(grant.error()));
    // Stored for later consent prompts; it grants or denies nothing by itself.
    music.set_consent_answer(*grant);
  }
  co_return Json{{"permission", permission_name(music.permission())}, {"prompts", music.prompts()}};
}

support::Task<Answer> world_accessibility(World world, Json arguments) {
  platform::sim::SimAccessibility& accessibility = *world->accessibility;
  if (optional_argument(arguments, "trusted")) {
    auto trusted = bool_argument(arguments, "trusted");
    if (!trusted) co_return make_unexpected(std::move(trusted.error()));
    accessibility.set_trusted(*trusted);
  }
  // Looking does not ask: no prompt is counted.
  co_return Json{{"trusted", accessibility.is_process_trusted(/*prompt=*/false)}, {"prompts", accessibility.prompts()}};
}

}  // namespace

// Both go through add_world, so they use only their arguments, and registering either name twice
// ends the process.
void add_permission_commands(DoorRegistry& registry, World world) {
  registry.add_world("world_music", world, &world_music);
  registry.add_world("world_accessibility", world, &world_accessibility);
}

}  // namespace corvalin::door
