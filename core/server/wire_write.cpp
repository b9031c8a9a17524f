// Writing the agent's messages (see wire.hpp).

#include "core/server/wire.hpp"

#include <array>

#include "core/server/object_writer.hpp"

namespace corvalin::server {

namespace {

using Message = ServerMessage;

// Indexed by the variant's index in type(), so the order must match the alternatives of
// ServerMessage::Variant: index 0 gives "desktop_info", index 11 gives "error". A list longer than
// the variant fails to compile.
constexpr std::array<std::string_view, std::variant_size_v<Message::Variant>> type_names = {
    "desktop_info", "hello_ok", "auth_required", "pair_pending", "pair_ok", "pair_rejected",
    "state",        "media_reset", "artwork",    "pong",         "playback_result", "error"};

// The six basic actions are always written as booleans; shuffle and repeat disappear from the
// object when unknown, rather than being written as null.
void write_capabilities(ObjectWriter& object, const media::MediaCapabilities& capabilities) {
  object.boolean("play", capabilities.play);
  object.boolean("pause", capabilities.pause);
  object.boolean("stop", capabilities.stop);
  object.boolean("next", capabilities.next);
  object.boolean("previous", capabilities.previous);
  object.boolean("seek", capabilities.seek);
  object.optional("shuffle", capabilities.shuffle, Absent::Omitted);
  object.optional("repeat", capabilities.repeat, Absent::Omitted);
}

// Two kinds of absence: title, artist, album, position and duration appear as null when unknown,
// while window_title and shuffle_active are left out entirely.
void write_session(ObjectWriter& object, const media::MediaSession& session) {
  object.text("id", session.id);
  object.text("app_name", session.app_name);
  object.optional("window_title", session.window_title, Absent::Omitted);
  object.boolean("available", session.available);
  object.optional("title", session.title, Absent::Null);
  object.optional("artist", session.artist, Absent::Null);
  object.optional("album", session.album, Absent::Null);
  object.text("status", media::wire_name(session.status));
  object.optional("position_ms", session.position_ms, Absent::Null);
  object.optional("duration_ms", session.duration_ms, Absent::Null);
  object.integer("position_updated_at", session.position_updated_at);
  object.optional("shuffle_active", session.shuffle_active, Absent::Omitted);
  // Written by hand because the enum needs wire_name to become text; when it is absent the member
  // is simply left out.
  if (session.repeat_mode) object.text("repeat_mode", media::wire_name(*session.repeat_mode));
  object.object("capabilities", [&](ObjectWriter& capabilities) { write_capabilities(capabilities, session.capabilities); });
}

// The members after "type", one overload per message.
void write_members(ObjectWriter& object, const Message::DesktopInfo& message) {
  object.text("device_id", message.device_id);
  object.text("computer_name", message.computer_name);
  object.integer("protocol_version", message.protocol_version);
  // Always written, so an empty list gives an empty array.
  object.array("pairing_methods", [&](ArrayWriter& methods) {
    for (const std::string& method : message.pairing_methods) methods.text(method);
  });
}

void write_members(ObjectWriter& object, const Message::HelloOk& message) {
  object.text("computer_name", message.computer_name);
  object.optional("os_computer_name", message.os_computer_name, Absent::Omitted);
  object.integer("protocol_version", message.protocol_version);
}

// No members, so the whole message is just the "type" member.
void write_members(ObjectWriter&, const Message::AuthRequired&) {}

void write_members(ObjectWriter& object, const Message::PairPending& message) {
  object.text("request_id", message.request_id);
  object.integer("expires_at", message.expires_at);
  object.integer("queue_position", message.queue_position);
}

void write_members(ObjectWriter& object, const Message::PairOk& message) {
  object.text("token", message.token);
  object.optional("os_computer_name", message.os_computer_name, Absent::Omitted);
}

void write_members(ObjectWriter& object, const Message::PairRejected& message) {
  object.text("reason", message.reason);
}

// Sessions and volume go through the public helpers declared in wire.hpp, defined at the end of
// this file.
void write_members(ObjectWriter& object, const Message::State& message) {
  object.boolean("player_selection", message.player_selection);
  object.boolean("pause_before_play", message.pause_before_play);
  // null when no session is active.
  object.optional("active_session_id", message.active_session_id, Absent::Null);
  write_sessions_field(object, message.sessions);
  write_volume_field(object, message.volume.volume, message.volume.muted);
}

void write_members(ObjectWriter& object, const Message::MediaReset& message) {
  object.text("session_id", message.session_id);
  object.optional("media_revision", message.media_revision, Absent::Omitted);
}

void write_members(ObjectWriter& object, const Message::ArtworkMessage& message) {
  object.text("session_id", message.session_id);
  object.optional("media_revision", message.media_revision, Absent::Omitted);
  object.optional("mime", message.mime, Absent::Omitted);
  object.optional("data_base64", message.data_base64, Absent::Omitted);
}

// No members, so the whole message is just the "type" member.
void write_members(ObjectWriter&, const Message::Pong&) {}

void write_members(ObjectWriter& object, const Message::PlaybackResult& message) {
  object.text("request_id", message.request_id);
  object.optional("error_code", message.error_code, Absent::Omitted);
}

void write_members(ObjectWriter& object, const Message::Error& message) {
  object.text("code", message.code);
  object.text("message", message.message);
}

}  // namespace

// Picks the name by the active alternative's index, through the type_names table above.
std::string_view ServerMessage::type() const { return type_names[value.index()]; }

// Nothing here can fail: every value the messages hold has a JSON form (texts that are not UTF-8
// are written with U+FFFD in place of the bad bytes).
std::string write_server_message(const ServerMessage& message) {
  // "type" is always written first; std::visit then calls the write_members overload picked at
  // compile time by the alternative's static type.
  return write_object([&](ObjectWriter& object) {
    object.text("type", message.type());
    std::visit([&](const auto& alternative) { write_members(object, alternative); }, message.value);
  });
}

// Each session becomes one nested object; an empty span gives an empty array.
void write_sessions_field(ObjectWriter& object, std::span<const media::MediaSession> sessions) {
  object.array("sessions", [&](ArrayWriter& elements) {
    for (const media::MediaSession& session : sessions) {
      elements.object([&](ObjectWriter& element) { write_session(element, session); });
    }
  });
}

// Volume is a nested object: the level as a 32-bit float beside the mute flag.
void write_volume_field(ObjectWriter& object, float level, bool muted) {
  object.object("volume", [&](ObjectWriter& volume) {
    volume.float32("level", level);
    volume.boolean("muted", muted);
  });
}

}  // namespace corvalin::server
