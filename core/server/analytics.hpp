#pragma once

// The builders of the analytics events: a phone connected, a phone's command succeeded. Phones
// that did not say their device id and platform are not reported. Nothing here waits: with no
// subscriber on analytics_events an event is dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/media/source.hpp"
#include "core/server/analytics_event.hpp"
#include "core/server/client_connection.hpp"
#include "core/server/shared_state.hpp"

namespace corvalin::server {

inline constexpr std::size_t os_version_chars = 80;
inline constexpr std::size_t app_version_chars = 50;
inline constexpr std::size_t model_chars = 100;

// The phone's pseudonymous identity: mobile_id is SHA-256 of a fixed 29-byte label followed by the
// device id; the texts are cut to their limits in Unicode characters.
MobileIdentity mobile_identity(std::string_view device_id, config::DevicePlatform platform,
                               const std::optional<std::string>& device_name, const ClientInfo& client_info);

void analytics_mobile_connected(ServerShared& shared, const ClientConnection& connection, bool new_pairing);

void analytics_control_succeeded(ServerShared& shared, const ClientConnection& connection, CommandAction command,
                                 const media::MediaSource& source, std::optional<std::int64_t> delta_ms,
                                 std::string_view result);

}  // namespace corvalin::server
