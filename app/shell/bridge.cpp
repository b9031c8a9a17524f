/*
 * Builds and parses the texts between the shell and the page bridge: the per-launch key and its
 * injected script, the origin check, decoding of "<key>:<id>:<json>" calls, and the JSON answer
 * and event texts. Each function stands alone and keeps no state.
 */
#include "app/shell/bridge.hpp"

#include <openssl/crypto.h>

#include <charconv>

#include "support/ids.hpp"

namespace corvalin::shell {

// 32 random bytes as lower-case hex, 64 characters, which need no escaping inside the injected
// string literal.
std::string make_bridge_key() { return support::hex_lower(support::random_bytes(32)); }

std::string bridge_injection(std::string_view bridge_function, std::string_view key) {
  return std::string(bridge_function) + "(\"" + std::string(key) + "\");\n";
}

bool is_app_origin(std::string_view uri) {
  if (!uri.starts_with(app_origin)) return false;
  const std::string_view rest = uri.substr(app_origin.size());
  return rest.empty() || rest.front() == '/';
}

DecodedMessage decode_page_message(std::string_view text, std::string_view key) {
  const auto first = text.find(':');
  // The first colon must sit exactly at the key's length and the prefix is compared in constant
  // time; an empty key drops every message.
  if (first == std::string_view::npos || first != key.size() || key.empty() ||
      CRYPTO_memcmp(text.data(), key.data(), key.size()) != 0)
    return DroppedMessage{};
  const auto second = text.find(':', first + 1);
  if (second == std::string_view::npos) return DroppedMessage{};
  std::uint64_t id = 0;
  const std::string_view id_text = text.substr(first + 1, second - first - 1);
  const auto [end, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  // The id must be all decimal digits that fit in 64 bits; "-1", "7a" or an empty id drop the
  // message.
  if (id_text.empty() || error != std::errc() || end != id_text.data() + id_text.size()) return DroppedMessage{};
  const std::string_view body = text.substr(second + 1);
  // Size is checked only after the key and id are read, so an oversized call still gets an error
  // answer carrying its id.
  if (text.size() > max_ipc_message_bytes) return RefusedMessage{id, std::string(ipc_too_large_text)};
  auto parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string())
    return RefusedMessage{id, "invalid IPC message"};
  PageCall call{id, parsed["cmd"].get<std::string>(), Json::object()};
  // A missing or null "args" stays the empty object: "k:7:{\"cmd\":\"x\"}" with key "k" yields
  // call 7 of "x" with {}.
  if (const auto args = parsed.find("args"); args != parsed.end() && !args->is_null()) {
    if (!args->is_object()) return RefusedMessage{id, "invalid args for command " + call.command + ": expected an object"};
    call.args = std::move(*args);
  }
  return call;
}

std::string answer_text(std::uint64_t id, bool ok, const Json& value) {
  // The replace handler substitutes invalid UTF-8 in strings instead of throwing.
  return Json{{"id", id}, {"ok", ok}, {"value", value}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string event_text(std::string_view event, std::uint64_t listener, const Json& payload) {
  return Json{{"event", event}, {"listener", listener}, {"payload", payload}}.dump(
      -1, ' ', false, Json::error_handler_t::replace);
}

std::string encode_page_call(std::string_view key, std::uint64_t id, std::string_view command, const Json& args) {
  return std::string(key) + ":" + std::to_string(id) + ":" + Json{{"cmd", command}, {"args", args}}.dump();
}

}  // namespace corvalin::shell
