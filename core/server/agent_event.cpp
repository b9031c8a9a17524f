#include "core/server/agent_event.hpp"

#include <array>

namespace corvalin::server {

namespace {

// In the order of AgentEvent::Variant.
constexpr std::array<std::string_view, std::variant_size_v<AgentEvent::Variant>> type_names{
    "pair_requested", "pair_completed", "client_connected", "client_disconnected"};

}  // namespace

std::string_view AgentEvent::type() const { return type_names[value.index()]; }

}  // namespace corvalin::server
