#pragma once

// The control door's commands for the simulated Mac's permission prompts.
//
//   world_music {permission?, consent_answer?}
//                                 the agent's Automation permission for Music set from outside
//                                 ("granted", "denied", "consent_needed"), and how the user
//                                 answers the next consent prompts (true: grant); answers
//                                 {permission, prompts}: the permission now and how many consent
//                                 prompts were shown
//   world_accessibility {trusted?}
//                                 whether the agent is trusted for Accessibility; answers
//                                 {trusted, prompts}: how often the agent asked for the prompt
//                                 while it was not trusted

#include <memory>

#include "app/door/registry.hpp"
#include "platform/sim/world.hpp"

namespace corvalin::door {

void add_permission_commands(DoorRegistry& registry, std::shared_ptr<platform::sim::World> world);

}  // namespace corvalin::door
