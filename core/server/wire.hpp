#pragma once

// The language phones and the agent speak: one JSON value per WebSocket text frame. A phone sends
// a ClientMessage, the agent a ServerMessage. This codec only turns texts into messages and
// messages into texts; it does no I/O (sending is message_sink.hpp).

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config/config.hpp"
#include "core/media/model.hpp"
#include "support/result.hpp"
#include "core/volume/controller.hpp"

namespace corvalin::server {

class ObjectWriter;

inline constexpr std::uint32_t protocol_version = 1;
// The only way of pairing the agent offers.
inline constexpr std::string_view pairing_method = "desktop_approval";

using config::DevicePlatform;

// The phone's versions; a missing text is empty.
struct ClientInfo {
  std::string os_version;
  std::string app_version;

  bool operator==(const ClientInfo&) const = default;
};

// The wire actions of a "command", in the order of media::MediaCommand: an action's position is
// the MediaCommand alternative it stands for.
enum class CommandAction { Play, Pause, Stop, Toggle, Next, Previous, Seek, Skip, SetShuffle, SetRepeat, SetVolume, SetMute };

// "Play", "Pause", ... "SetMute": the names log fields use.
std::string_view action_name(CommandAction action);

// A phone's message.
struct ClientMessage {
  // Asks who the agent is; answered with "desktop_info".
  struct Identify {
    bool operator==(const Identify&) const = default;
  };
  // Logs in with the token received at pairing.
  struct Hello {
    std::string device_id;  // the phone's own identifier; the token decides who the phone is
    std::string device_name;
    std::optional<std::string> token;
    std::uint32_t protocol_version = 0;  // read, never compared
    std::optional<DevicePlatform> platform;
    std::optional<ClientInfo> client_info;
    bool operator==(const Hello&) const = default;
  };
  // Asks to be paired.
  struct PairRequest {
    std::string device_id;
    std::string device_name;
    std::optional<std::string> method;  // must be pairing_method
    std::optional<DevicePlatform> platform;
    std::optional<ClientInfo> client_info;
    bool operator==(const PairRequest&) const = default;
  };
  // Always answered with "pair_rejected", reason "update_required".
  struct PairConfirm {
    std::string code;  // ignored
    bool operator==(const PairConfirm&) const = default;
  };
  // A playback, volume or mute command; each argument belongs to the actions named beside it.
  struct Command {
    CommandAction action = CommandAction::Play;
    std::optional<std::string> session_id;  // absent: the selected session, else the current one
    std::optional<std::uint64_t> position_ms;  // Seek
    std::optional<std::int64_t> delta_ms;      // Skip, negative backwards
    std::optional<bool> enabled;               // SetShuffle
    std::optional<media::RepeatMode> mode;     // SetRepeat
    std::optional<std::uint8_t> level;         // SetVolume, in percent; above 100 acts as 100
    std::optional<bool> muted;                 // SetMute
    bool operator==(const Command&) const = default;
  };
  // Chooses the session later commands address (not checked against the catalog).
  struct SelectSession {
    std::string session_id;
    bool operator==(const SelectSession&) const = default;
  };
  // From now on this connection's state messages also list unavailable sessions.
  struct EnablePlayerSelection {
    bool operator==(const EnablePlayerSelection&) const = default;
  };
  // Plays one session after stopping (or, with pause_session_ids, pausing) others.
  struct PlaySession {
    std::string request_id;  // echoed in "playback_result"
    std::string session_id;
    std::vector<std::string> stop_session_ids;  // missing: empty
    std::optional<std::vector<std::string>> pause_session_ids;  // present: replaces stop_session_ids
    bool operator==(const PlaySession&) const = default;
  };
  // Keep-alive; answered with "pong".
  struct Ping {
    bool operator==(const Ping&) const = default;
  };

  using Variant = std::variant<Identify, Hello, PairRequest, PairConfirm, Command, SelectSession,
                               EnablePlayerSelection, PlaySession, Ping>;

  Variant value;

  template <class Alternative>
    requires std::constructible_from<Variant, Alternative>
  ClientMessage(Alternative alternative) : value(std::move(alternative)) {}  // NOLINT: implicit by design

  bool operator==(const ClientMessage&) const = default;
};

// Reads one frame's text. The error is the text sent back to the phone: errors found while the
// text is read (its syntax, what follows the value, anything wrong with "type") end in
// " at line L column C"; errors in the chosen variant's fields carry no place.
[[nodiscard]] Result<ClientMessage, std::string> parse_client_message(std::string_view text);

// The agent's message. Members marked "omitted when absent" are left out of the text, never
// written as null.
struct ServerMessage {
  struct DesktopInfo {
    std::string device_id;
    std::string computer_name;
    std::uint32_t protocol_version = server::protocol_version;
    std::vector<std::string> pairing_methods{std::string(pairing_method)};
    bool operator==(const DesktopInfo&) const = default;
  };
  struct HelloOk {
    std::string computer_name;
    std::optional<std::string> os_computer_name;  // omitted when absent
    std::uint32_t protocol_version = server::protocol_version;
    bool operator==(const HelloOk&) const = default;
  };
  struct AuthRequired {
    bool operator==(const AuthRequired&) const = default;
  };
  struct PairPending {
    std::string request_id;
    std::uint64_t expires_at = 0;      // ms since the Unix epoch
    std::uint64_t queue_position = 0;  // 0: the request shown on the desktop
    bool operator==(const PairPending&) const = default;
  };
  struct PairOk {
    std::string token;
    std::optional<std::string> os_computer_name;  // omitted when absent
    bool operator==(const PairOk&) const = default;
  };
  struct PairRejected {
    std::string reason;
    bool operator==(const PairRejected&) const = default;
  };
  struct State {
    bool player_selection = true;
    bool pause_before_play = true;
    std::optional<std::string> active_session_id;  // null when there is no current session
    std::vector<media::MediaSession> sessions;
    volume::VolumeState volume;  // written as {"level":...,"muted":...}
    bool operator==(const State&) const = default;
  };
  struct MediaReset {
    std::string session_id;
    std::optional<std::uint64_t> media_revision;  // omitted when absent
    bool operator==(const MediaReset&) const = default;
  };
  // Without mime and data_base64: the session has no artwork, or the image was held back.
  struct ArtworkMessage {
    std::string session_id;
    std::optional<std::uint64_t> media_revision;  // omitted when absent
    std::optional<std::string> mime;              // omitted when absent
    std::optional<std::string> data_base64;       // standard base64; omitted when absent
    bool operator==(const ArtworkMessage&) const = default;
  };
  struct Pong {
    bool operator==(const Pong&) const = default;
  };
  struct PlaybackResult {
    std::string request_id;
    std::optional<std::string> error_code;  // absent: success; omitted when absent
    bool operator==(const PlaybackResult&) const = default;
  };
  struct Error {
    std::string code;  // "bad_message" or "command_failed"
    std::string message;
    bool operator==(const Error&) const = default;
  };

  using Variant = std::variant<DesktopInfo, HelloOk, AuthRequired, PairPending, PairOk, PairRejected, State,
                               MediaReset, ArtworkMessage, Pong, PlaybackResult, Error>;

  Variant value;

  template <class Alternative>
    requires std::constructible_from<Variant, Alternative>
  ServerMessage(Alternative alternative) : value(std::move(alternative)) {}  // NOLINT: implicit by design

  // "desktop_info", "hello_ok", ...: the message's "type".
  std::string_view type() const;

  bool operator==(const ServerMessage&) const = default;
};

// The message as compact JSON text: "type" first, the members in their fixed order, no white
// space. Every artwork message starts with {"type":"artwork".
std::string write_server_message(const ServerMessage& message);

// The "sessions" and "volume" members of a "state" message.
void write_sessions_field(ObjectWriter& object, std::span<const media::MediaSession> sessions);
void write_volume_field(ObjectWriter& object, float level, bool muted);

}  // namespace corvalin::server
