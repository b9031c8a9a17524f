/*
 * Maps status, repeat mode, command kind and error kind to fixed name strings by position, and
 * builds the display text of errors. Each table's order must follow its enum or variant order
 * exactly. A position outside a table makes at() throw std::out_of_range instead of reading past
 * the end.
 */
#include "core/media/model.hpp"

#include <array>
#include <cstddef>

namespace corvalin::media {

namespace {

// The name of an enumerator, by its position.
template <class Enum, std::size_t N>
std::string_view name_of(Enum value, const std::array<std::string_view, N>& names) {
  // Relies on the enumerators being numbered from zero in declaration order, which they are since
  // none sets a value.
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
  // The size comes from the variant, so too many names fail to compile. A missing name would
  // instead be left as an empty string_view.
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
  // Reached only if kind() falls outside the four cases; the result is then empty text.
  return {};
}

std::string_view MediaError::kind_name() const {
  static constexpr std::array<std::string_view, std::variant_size_v<Variant>> names = {
      "session_not_found", "unsupported", "unavailable", "platform"};
  return name_of(kind(), names);
}

}  // namespace corvalin::media
