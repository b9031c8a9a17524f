// Reading a phone's messages (see wire.hpp), through the strict JSON reader: the descriptions
// below give each message's fields in declaration order, which is also the order of the array
// form.

#include "core/server/wire.hpp"

#include <array>

#include "support/json_record.hpp"

namespace corvalin::media {

// The repeat mode as a phone names it in "set_repeat".
constexpr auto json_enum(support::json::Of<RepeatMode>) {
  // Each pair maps the text a phone sends in a "set_repeat" command to the RepeatMode it stands
  // for.
  return support::json::enumeration<RepeatMode>(
      "enum RepeatMode", {{"off", RepeatMode::Off}, {"one", RepeatMode::One}, {"all", RepeatMode::All}});
}

}  // namespace corvalin::media

namespace corvalin::server {

namespace json = support::json;
using json::field;
using Message = ClientMessage;

constexpr auto json_enum(json::Of<CommandAction>) {
  using enum CommandAction;
  // Wire names are the snake_case forms of the actions: a "set_volume" action reads as
  // CommandAction::SetVolume.
  return json::enumeration<CommandAction>("enum CommandAction", {{"play", Play},
                                                                 {"pause", Pause},
                                                                 {"stop", Stop},
                                                                 {"toggle", Toggle},
                                                                 {"next", Next},
                                                                 {"previous", Previous},
                                                                 {"seek", Seek},
                                                                 {"skip", Skip},
                                                                 {"set_shuffle", SetShuffle},
                                                                 {"set_repeat", SetRepeat},
                                                                 {"set_volume", SetVolume},
                                                                 {"set_mute", SetMute}});
}

constexpr auto json_record(json::Of<ClientInfo>) {
  // Defaulted lets either version be missing; a missing version stays an empty string.
  constexpr auto defaulted = json::Presence::Defaulted;
  return json::record<ClientInfo>("struct ClientInfo", field("os_version", &ClientInfo::os_version, defaulted),
                                  field("app_version", &ClientInfo::app_version, defaulted));
}

// A unit variant has no fields, so {"type":"identify"} alone makes one.
constexpr auto json_record(json::Of<Message::Identify>) {
  return json::record<Message::Identify>("unit variant ClientMessage::Identify");
}

constexpr auto json_record(json::Of<Message::Hello>) {
  using M = Message::Hello;
  // The order of these fields is also the order of the array form, so reordering them changes what
  // an array-form Hello means. protocol_version is read here but never compared.
  return json::record<M>("struct variant ClientMessage::Hello", field("device_id", &M::device_id),
                         field("device_name", &M::device_name), field("token", &M::token),
                         field("protocol_version", &M::protocol_version), field("platform", &M::platform),
                         field("client_info", &M::client_info));
}

constexpr auto json_record(json::Of<Message::PairRequest>) {
  using M = Message::PairRequest;
  return json::record<M>("struct variant ClientMessage::PairRequest", field("device_id", &M::device_id),
                         field("device_name", &M::device_name), field("method", &M::method),
                         field("platform", &M::platform), field("client_info", &M::client_info));
}

constexpr auto json_record(json::Of<Message::PairConfirm>) {
  using M = Message::PairConfirm;
  // The code is read and must parse even though PairConfirm is always rejected.
  return json::record<M>("struct variant ClientMessage::PairConfirm", field("code", &M::code));
}

constexpr auto json_record(json::Of<Message::Command>) {
  using M = Message::Command;
  // Every action shares this one record, so any argument may appear with any action; the handler
  // decides which ones it uses.
  return json::record<M>("struct variant ClientMessage::Command", field("action", &M::action),
                         field("session_id", &M::session_id), field("position_ms", &M::position_ms),
                         field("delta_ms", &M::delta_ms), field("enabled", &M::enabled), field("mode", &M::mode),
                         field("level", &M::level), field("muted", &M::muted));
}

constexpr auto json_record(json::Of<Message::SelectSession>) {
  using M = Message::SelectSession;
  return json::record<M>("struct variant ClientMessage::SelectSession", field("session_id", &M::session_id));
}

constexpr auto json_record(json::Of<Message::EnablePlayerSelection>) {
  // No fields: the tag alone selects it.
  return json::record<Message::EnablePlayerSelection>("unit variant ClientMessage::EnablePlayerSelection");
}

constexpr auto json_record(json::Of<Message::PlaySession>) {
  using M = Message::PlaySession;
  // stop_session_ids is Defaulted, so a missing list reads as empty. pause_session_ids stays
  // optional, because its mere presence switches the request to pausing.
  return json::record<M>("struct variant ClientMessage::PlaySession", field("request_id", &M::request_id),
                         field("session_id", &M::session_id),
                         field("stop_session_ids", &M::stop_session_ids, json::Presence::Defaulted),
                         field("pause_session_ids", &M::pause_session_ids));
}

constexpr auto json_record(json::Of<Message::Ping>) {
  return json::record<Message::Ping>("unit variant ClientMessage::Ping");
}

constexpr auto json_tagged(json::Of<Message::Variant>) {
  // The "type" member picks the alternative by these tags, so {"type":"ping"} reads as Ping. A new
  // ClientMessage alternative needs both a tag here and a json_record above.
  return json::tagged<Message::Variant>(
      "type", "internally tagged enum ClientMessage", json::alternative<Message::Identify>("identify"),
      json::alternative<Message::Hello>("hello"), json::alternative<Message::PairRequest>("pair_request"),
      json::alternative<Message::PairConfirm>("pair_confirm"), json::alternative<Message::Command>("command"),
      json::alternative<Message::SelectSession>("select_session"),
      json::alternative<Message::EnablePlayerSelection>("enable_player_selection"),
      json::alternative<Message::PlaySession>("play_session"), json::alternative<Message::Ping>("ping"));
}

// The action's position is the MediaCommand alternative it stands for.
static_assert(static_cast<int>(CommandAction::Seek) == static_cast<int>(media::MediaCommand::Kind::Seek));
// These two positions and the alternative count are the only checks. An insertion or removal on
// either side fails to compile, but a swap among the other actions would not.
static_assert(static_cast<int>(CommandAction::SetMute) == static_cast<int>(media::MediaCommand::Kind::SetMute));
static_assert(std::variant_size_v<media::MediaCommand::Variant> == static_cast<std::size_t>(CommandAction::SetMute) + 1);

std::string_view action_name(CommandAction action) {
  // Indexed by the enumerator's value, from Play at 0 to SetMute at 11, so the names must follow
  // the enum order exactly; the size of 12 covers every action.
  static constexpr std::array<std::string_view, 12> names = {"Play", "Pause",      "Stop",      "Toggle",
                                                             "Next", "Previous",   "Seek",      "Skip",
                                                             "SetShuffle", "SetRepeat", "SetVolume", "SetMute"};
  return names[static_cast<std::size_t>(action)];
}

Result<ClientMessage, std::string> parse_client_message(std::string_view text) {
  // The whole text is read as the tagged variant. The error's to_string text is what the phone
  // receives back, and a success is wrapped through ClientMessage's implicit constructor.
  auto message = json::read<Message::Variant>(text);
  if (!message) return make_unexpected(message.error().to_string());
  return ClientMessage(std::move(*message));
}

}  // namespace corvalin::server
