/*
 * Builds analytics events for a phone connecting and for a phone's successful command, then sends
 * them on the shared analytics_events channel. A connection lacking either device id or platform
 * produces no event at all. The phone's identity is SHA-256 of a fixed 29-byte label plus the
 * device id, and its version and model texts are cut to character limits. Each event carries a
 * fresh UUID v4 and the time from the shared settings' clock.
 */
#include "core/server/analytics.hpp"

#include <utility>

#include "support/check.hpp"
#include "support/ids.hpp"
#include "support/text.hpp"

namespace corvalin::server {

namespace {

// The domain-separation label of mobile_id, put together here rather than kept as one literal.
// Changing it changes every phone's identifier.
std::string identity_label() {
  // The parts add up to 8 + 10 + 7 + 4 = 29 bytes. The check stops the program if a part is edited
  // to a different length.
  std::string label;
  for (std::string_view part : {"corvalin", ".analytics", ".mobile", ".v1:"}) label += part;
  CORVALIN_CHECK(label.size() == 29, "the mobile identity label has 29 bytes");
  return label;
}

// Copies the truncated text into an owned string so it can be stored in MobileIdentity.
std::string cut(std::string_view text, std::size_t max_chars) {
  return std::string(support::truncate_chars(text, max_chars));
}

// The identity of the connection's phone; nothing when it has no device id or no platform.
std::optional<MobileIdentity> identity_of(const ClientConnection& connection) {
  // Both fields are required because mobile_id hashes the device id and MobileIdentity always
  // carries a platform.
  if (!connection.device_id || !connection.platform) return std::nullopt;
  return mobile_identity(*connection.device_id, *connection.platform, connection.name, connection.client_info);
}

void send_event(ServerShared& shared, MobileIdentity identity,
                std::variant<AnalyticsEvent::MobileConnected, AnalyticsEvent::ControlSucceeded> kind) {
  // The timestamp is read at send time, not when the connection began.
  shared.analytics_events.send(AnalyticsEvent{.event_id = support::uuid_v4(),
                                              .occurred_at = shared.settings.clock->now_ms(),
                                              .identity = std::move(identity),
                                              .kind = std::move(kind)});
}

}  // namespace

MobileIdentity mobile_identity(std::string_view device_id, config::DevicePlatform platform,
                               const std::optional<std::string>& device_name, const ClientInfo& client_info) {
  // The label comes first, then the device id: for id "abc" the hash covers 32 bytes. A missing
  // device name becomes an empty mobile_model.
  return MobileIdentity{
      .mobile_id = support::sha256_hex(identity_label() + std::string(device_id)),
      .mobile_os_version = cut(client_info.os_version, os_version_chars),
      .mobile_app_version = cut(client_info.app_version, app_version_chars),
      .mobile_model = cut(device_name.value_or(""), model_chars),
      .mobile_platform = platform,
  };
}

// new_pairing is passed through unchanged.
void analytics_mobile_connected(ServerShared& shared, const ClientConnection& connection, bool new_pairing) {
  auto identity = identity_of(connection);
  if (!identity) return;
  send_event(shared, std::move(*identity), AnalyticsEvent::MobileConnected{.new_pairing = new_pairing});
}

// delta_ms and result are forwarded as given, and the player and host are copied from the
// classified source.
void analytics_control_succeeded(ServerShared& shared, const ClientConnection& connection, CommandAction command,
                                 const media::MediaSource& source, std::optional<std::int64_t> delta_ms,
                                 std::string_view result) {
  auto identity = identity_of(connection);
  if (!identity) return;
  send_event(shared, std::move(*identity),
             AnalyticsEvent::ControlSucceeded{.command = command,
                                              .player = source.player,
                                              .player_host = source.player_host,
                                              .delta_ms = delta_ms,
                                              .result = std::string(result)});
}

}  // namespace corvalin::server
