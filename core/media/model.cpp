#include "core/media/model.hpp"

#include <array>
#include <cstddef>

namespace corvalin::media {

namespace {

// The name of an enumerator, by its position.
template <class Enum, std::size_t N>
std::string_view name_of(Enum value, const std::array<std::string_view, N>& names) {
  return names.at(static_cast<std::size_t>(value));
}

}  // namespace

std::string_view status_name(PlaybackStatus status) {
  static constexpr std::array<std::string_view, 3> names = {"Playing", "Paused", "Stopped"};
  return name_of(status, names);
}

std::string_view wire_name(PlaybackStatus status) {
  static constexpr std::array<std::string_view, 3> names = {"playing", "paused", "stopped"};
  return name_of(status, names);
}

std::string_view wire_name(RepeatMode mode) {
  static constexpr std::array<std::string_view, 3> names = {"off", "one", "all"};
  return name_of(mode, names);
}

std::string_view command_name(const MediaCommand& command) {
  static constexpr std::array<std::string_view, std::variant_size_v<MediaCommand::Variant>> names = {
      "Play", "Pause", "Stop", "Toggle", "Next", "Previous", "Seek", "Skip", "SetShuffle", "SetRepeat", "SetVolume",
      "SetMute"};
  return name_of(command.kind(), names);
}

std::string MediaError::to_string() const {
  switch (kind()) {
    case Kind::SessionNotFound:
      return "session not found: " + std::get<SessionNotFound>(value).session_id;
    case Kind::Unsupported:
      return "command not supported by this session";
    case Kind::Unavailable:
      return "selected player is unavailable";
    case Kind::Platform:
      return "platform error: " + std::get<Platform>(value).message;
  }
  return {};
}

std::string_view MediaError::kind_name() const {
  static constexpr std::array<std::string_view, std::variant_size_v<Variant>> names = {
      "session_not_found", "unsupported", "unavailable", "platform"};
  return name_of(kind(), names);
}

namespace {

// An absent value as null.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const MediaCapabilities& capabilities) {
  json = nlohmann::ordered_json::object();
  json["play"] = capabilities.play;
  json["pause"] = capabilities.pause;
  json["stop"] = capabilities.stop;
  json["next"] = capabilities.next;
  json["previous"] = capabilities.previous;
  json["seek"] = capabilities.seek;
  if (capabilities.shuffle) json["shuffle"] = *capabilities.shuffle;
  if (capabilities.repeat) json["repeat"] = *capabilities.repeat;
}

void to_json(nlohmann::ordered_json& json, const MediaSession& session) {
  json = nlohmann::ordered_json::object();
  json["id"] = session.id;
  json["app_name"] = session.app_name;
  if (session.window_title) json["window_title"] = *session.window_title;
  json["available"] = session.available;
  json["title"] = or_null(session.title);
  json["artist"] = or_null(session.artist);
  json["album"] = or_null(session.album);
  json["status"] = wire_name(session.status);
  json["position_ms"] = or_null(session.position_ms);
  json["duration_ms"] = or_null(session.duration_ms);
  json["position_updated_at"] = session.position_updated_at;
  if (session.shuffle_active) json["shuffle_active"] = *session.shuffle_active;
  if (session.repeat_mode) json["repeat_mode"] = wire_name(*session.repeat_mode);
  json["capabilities"] = session.capabilities;
}

}  // namespace corvalin::media
