/*
 * Unit tests for the page bridge's text formats. They cover decoding "key:id:json" page messages,
 * the encoder's round trip, the app-origin check, bridge key generation, and the answer and event
 * texts. decode_page_message yields a PageCall, a DroppedMessage or a RefusedMessage. A dropped
 * message gets no answer, and a refused one keeps the id so an error can be answered.
 */
#include "app/shell/bridge.hpp"

#include <gtest/gtest.h>

namespace corvalin::shell {
namespace {

// A test key of the same 64-character length as a generated bridge key.
const std::string key(64, 'a');

TEST(PageMessage, OnlyWellFormedCallsCarryingTheKeyRun) {
  struct Case {
    std::string name;
    std::string text;
    // Dropped is for messages whose key or id cannot be read. Refused is for messages with a valid
    // key and id whose body is rejected.
    enum { Call, Dropped, Refused } outcome;
    std::string error = {};
  };
  // The string value alone is max_ipc_message_bytes long, so the message is over the limit. The
  // case without a valid key is still dropped, not refused, which shows the key is checked before
  // the size.
  const std::string big_args = R"({"cmd":"x","args":{"v":")" + std::string(max_ipc_message_bytes, 'v') + "\"}}";
  const Case cases[] = {
      {"call", key + R"(:7:{"cmd":"get_status","args":{"a":1}})", Case::Call},
      {"no args", key + R"(:8:{"cmd":"get_status"})", Case::Call},
      {"no key", R"(7:{"cmd":"get_status"})", Case::Dropped},
      {"empty key", R"(:7:{"cmd":"get_status"})", Case::Dropped},
      {"wrong key", std::string(64, 'b') + R"(:7:{"cmd":"get_status"})", Case::Dropped},
      {"key prefix", key.substr(0, 63) + R"(:7:{"cmd":"get_status"})", Case::Dropped},
      {"key and more", key + "a" + R"(:7:{"cmd":"get_status"})", Case::Dropped},
      {"bad id", key + R"(:x7:{"cmd":"get_status"})", Case::Dropped},
      {"no id", key + R"(::{"cmd":"get_status"})", Case::Dropped},
      {"oversized without key", "z:1:" + big_args, Case::Dropped},
      {"oversized", key + ":9:" + big_args, Case::Refused, std::string(ipc_too_large_text)},
      {"not json", key + ":9:{cmd", Case::Refused, "invalid IPC message"},
      {"command not text", key + R"(:9:{"cmd":5})", Case::Refused, "invalid IPC message"},
      {"args not object", key + R"(:9:{"cmd":"c","args":[1]})", Case::Refused,
       "invalid args for command c: expected an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedMessage decoded = decode_page_message(c.text, key);
    switch (c.outcome) {
      case Case::Call: {
        const auto* call = std::get_if<PageCall>(&decoded);
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->command, "get_status");
        EXPECT_TRUE(call->args.is_object());
        break;
      }
      case Case::Dropped:
        EXPECT_TRUE(std::holds_alternative<DroppedMessage>(decoded));
        break;
      case Case::Refused: {
        const auto* refused = std::get_if<RefusedMessage>(&decoded);
        ASSERT_NE(refused, nullptr);
        // Every refused case is written with id 9, so the id is read even when the body is
        // rejected.
        EXPECT_EQ(refused->id, 9u);
        EXPECT_EQ(refused->error, c.error);
        break;
      }
    }
  }
}

TEST(PageMessage, EncodedCallsDecodeToTheSameCall) {
  // The URL holds quotes and colons, to check that colons inside the JSON do not disturb the
  // key:id split.
  const nlohmann::json args{{"url", "https://x.example/?q=\"1\":2"}};
  const auto decoded = decode_page_message(encode_page_call(key, 42, "plugin:opener|open_url", args), key);
  const auto* call = std::get_if<PageCall>(&decoded);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->id, 42u);
  EXPECT_EQ(call->command, "plugin:opener|open_url");
  EXPECT_EQ(call->args, args);
}

TEST(AppOrigin, OnlyTheAppSchemeOnItsOwnHostCounts) {
  struct Case {
    std::string_view uri;
    bool own;
  };
  // Only the lowercase scheme with host exactly localhost counts. A longer host, a port, user
  // info, another scheme, upper case or an empty text are all refused.
  const Case cases[] = {{"corvalin://localhost/index.html", true}, {"corvalin://localhost", true},
                        {"corvalin://localhost/a/b?c#d", true},    {"corvalin://localhost.evil/", false},
                        {"corvalin://localhost:81/", false},       {"corvalin://localhost@evil/", false},
                        {"https://localhost/", false},             {"about:blank", false},
                        {"CORVALIN://localhost/", false},          {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(is_app_origin(c.uri), c.own);
  }
}

TEST(BridgeKey, IsFreshRandomHexEachLaunch) {
  const std::string a = make_bridge_key();
  const std::string b = make_bridge_key();
  EXPECT_EQ(a.size(), 64u);
  // 64 lowercase hex digits encode 32 bytes. Two calls differing shows the key is not fixed.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(Delivery, AnswersAndEventsAreJsonWhateverTheirText) {
  // A quote, a closing script tag and U+2028 must all survive as plain JSON string data in both
  // answers and events.
  const std::string hostile = "\");alert(1);//</script>\u2028";
  const auto answer = nlohmann::json::parse(answer_text(3, false, hostile));
  EXPECT_EQ(answer, (nlohmann::json{{"id", 3}, {"ok", false}, {"value", hostile}}));
  const auto event = nlohmann::json::parse(event_text("agent://event", 5, {{"type", hostile}}));
  EXPECT_EQ(event["payload"]["type"], hostile);
  EXPECT_EQ(event["listener"], 5);
}

}  // namespace
}  // namespace corvalin::shell
