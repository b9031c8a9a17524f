#pragma once

// The vocabulary of the media side: sessions, their capabilities and state, the commands sent to
// them, the errors and change events that come back, and the running applications sessions are
// tied to. Every record is a plain value that owns its texts and bytes.

#include <compare>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>


#include "support/ids.hpp"

namespace corvalin::media {

using support::Bytes;

enum class PlaybackStatus { Playing, Paused, Stopped };

enum class RepeatMode { Off, One, All };

// "Playing", "Paused", "Stopped": the names the catalog's traces print.
std::string_view status_name(PlaybackStatus status);
// "playing", "paused", "stopped".
std::string_view wire_name(PlaybackStatus status);
// "off", "one", "all".
std::string_view wire_name(RepeatMode mode);

struct MediaCapabilities {
  bool play = false;
  bool pause = false;
  bool stop = false;
  bool next = false;
  bool previous = false;
  bool seek = false;
  std::optional<bool> shuffle;  // absent: the player has no such control
  std::optional<bool> repeat;

  bool operator==(const MediaCapabilities&) const = default;
};

// One media session the agent can show and control. Equality covers every member, the optional
// ones and `position_updated_at` included; the catalog's change detection relies on that.
struct MediaSession {
  std::string id;
  std::string app_name;
  std::optional<std::string> window_title;
  bool available = false;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  PlaybackStatus status = PlaybackStatus::Stopped;
  std::optional<std::uint64_t> position_ms;
  std::optional<std::uint64_t> duration_ms;
  std::uint64_t position_updated_at = 0;  // ms since the Unix epoch at which position_ms was sampled
  std::optional<bool> shuffle_active;
  std::optional<RepeatMode> repeat_mode;
  MediaCapabilities capabilities;

  bool operator==(const MediaSession&) const = default;
};

// What a backend is asked to do. The alternatives' order is that of the wire actions.
struct MediaCommand {
  struct Play {
    bool operator==(const Play&) const = default;
  };
  struct Pause {
    bool operator==(const Pause&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct Toggle {
    bool operator==(const Toggle&) const = default;
  };
  struct Next {
    bool operator==(const Next&) const = default;
  };
  struct Previous {
    bool operator==(const Previous&) const = default;
  };
  struct Seek {
    std::uint64_t position_ms = 0;
    bool operator==(const Seek&) const = default;
  };
  struct Skip {
    std::int64_t delta_ms = 0;  // negative: back
    bool operator==(const Skip&) const = default;
  };
  struct SetShuffle {
    bool enabled = false;
    bool operator==(const SetShuffle&) const = default;
  };
  struct SetRepeat {
    RepeatMode mode = RepeatMode::Off;
    bool operator==(const SetRepeat&) const = default;
  };
  // Volume and mute belong to the volume controller; every media backend answers them with
  // Unsupported, and none reads an argument of them, so they carry none.
  struct SetVolume {
    bool operator==(const SetVolume&) const = default;
  };
  struct SetMute {
    bool operator==(const SetMute&) const = default;
  };

  using Variant =
      std::variant<Play, Pause, Stop, Toggle, Next, Previous, Seek, Skip, SetShuffle, SetRepeat, SetVolume, SetMute>;

  // The alternative's position, which is also the wire action's position.
  enum class Kind { Play, Pause, Stop, Toggle, Next, Previous, Seek, Skip, SetShuffle, SetRepeat, SetVolume, SetMute };

  Variant value;

  template <class Alternative>
    requires std::constructible_from<Variant, Alternative>
  MediaCommand(Alternative alternative) : value(std::move(alternative)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool operator==(const MediaCommand&) const = default;
};

// "Play", "Pause", ... "SetMute": the names log fields use.
std::string_view command_name(const MediaCommand& command);

// The error of every fallible media operation.
struct MediaError {
  struct SessionNotFound {
    std::string session_id;
    bool operator==(const SessionNotFound&) const = default;
  };
  struct Unsupported {
    bool operator==(const Unsupported&) const = default;
  };
  struct Unavailable {
    bool operator==(const Unavailable&) const = default;
  };
  struct Platform {
    std::string message;
    bool operator==(const Platform&) const = default;
  };

  using Variant = std::variant<SessionNotFound, Unsupported, Unavailable, Platform>;
  enum class Kind { SessionNotFound, Unsupported, Unavailable, Platform };

  Variant value;

  template <class Alternative>
    requires std::constructible_from<Variant, Alternative>
  MediaError(Alternative alternative) : value(std::move(alternative)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The display text phones receive, e.g. "session not found: <id>".
  std::string to_string() const;
  // "session_not_found", "unsupported", "unavailable", "platform": the name traces use.
  std::string_view kind_name() const;

  bool operator==(const MediaError&) const = default;
};

// A change a backend reports on its event queue.
struct MediaEvent {
  // The session list or one session's state changed; read list_sessions again.
  struct SessionsChanged {
    bool operator==(const SessionsChanged&) const = default;
  };
  // The system now reports this session as the one playing.
  struct CurrentSessionChanged {
    std::string session_id;
    bool operator==(const CurrentSessionChanged&) const = default;
  };
  // The session's artwork changed; no data means it was removed.
  struct ArtworkChanged {
    std::string session_id;
    std::optional<Bytes> data;
    std::string mime_type;
    bool operator==(const ArtworkChanged&) const = default;
  };

  using Variant = std::variant<SessionsChanged, CurrentSessionChanged, ArtworkChanged>;

  Variant value;

  template <class Alternative>
    requires std::constructible_from<Variant, Alternative>
  MediaEvent(Alternative alternative) : value(std::move(alternative)) {}  // NOLINT: implicit by design

  bool operator==(const MediaEvent&) const = default;
};

// The image of a session: encoded bytes and "image/jpeg", "image/png", "image/webp" or "image/gif".
struct Artwork {
  Bytes data;
  std::string mime_type;

  bool operator==(const Artwork&) const = default;
};

// One running application instance.
struct RunningApp {
  std::string bundle_id;
  std::string name;  // localized name
  // "<pid>:<launch time in s since the Unix epoch>": identifies one running instance.
  std::string instance_key;
  std::optional<std::string> window_title;  // the first named window's title

  bool operator==(const RunningApp&) const = default;
};

// The catalog's entry for one session: the session and the instance_key of the running
// application instance it is tied to, if any.
struct CatalogRecord {
  MediaSession session;
  std::optional<std::string> window_identity;

  bool operator==(const CatalogRecord&) const = default;
};

}  // namespace corvalin::media
