#pragma once

// The wire between the shell and the page bridge (bridge.js). The page posts one text per call,
// "<key>:<id>:<json>" where the JSON is {"cmd": ..., "args": {...}}; the shell answers through
// the bridge's delivery function with one JSON text argument, {"id", "ok", "value"}, and events as
// {"event", "listener", "payload"}. Pure functions; no I/O.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "app/shell/json.hpp"

namespace corvalin::shell {

inline constexpr std::string_view app_scheme = "corvalin";
inline constexpr std::string_view app_origin = "corvalin://localhost";
inline constexpr std::string_view start_uri = "corvalin://localhost/index.html";
inline constexpr std::string_view message_handler_name = "corvalin";
inline constexpr std::string_view delivery_function = "__CORVALIN_BRIDGE_DELIVER__";
// A call larger than this is refused with an error answer, its body never read.
inline constexpr std::size_t max_ipc_message_bytes = 1024 * 1024;
inline constexpr std::string_view ipc_too_large_text = "IPC message exceeds 1 MiB";

// A fresh random key for this launch (64 hexadecimal characters).
std::string make_bridge_key();

// The script injected into the page: the bridge function applied to the key.
std::string bridge_injection(std::string_view bridge_function, std::string_view key);

// True when `uri` is a document of the app's own origin (scheme, host and default port exactly).
bool is_app_origin(std::string_view uri);

struct PageCall {
  std::uint64_t id = 0;
  std::string command;
  Json args;  // always an object
};
// A message without the key, or not of the bridge's form: nothing runs and nothing is answered.
struct DroppedMessage {};
// A message of the bridge with an answerable id that cannot run.
struct RefusedMessage {
  std::uint64_t id = 0;
  std::string error;
};
using DecodedMessage = std::variant<PageCall, DroppedMessage, RefusedMessage>;

DecodedMessage decode_page_message(std::string_view text, std::string_view key);

// The texts handed to the bridge's delivery function.
std::string answer_text(std::uint64_t id, bool ok, const Json& value);
std::string event_text(std::string_view event, std::uint64_t listener, const Json& payload);

// "<key>:<id>:<json>", as the bridge posts a call (for the door and the tests).
std::string encode_page_call(std::string_view key, std::uint64_t id, std::string_view command, const Json& args);

}  // namespace corvalin::shell
