/*
 * Tests parse_client_message, which reads one client message from text into a ClientMessage
 * variant or returns an error string. The first group reads each of the nine variants, including
 * the extreme values of each integer field. It also reads forms every reader must accept: members
 * in any order, unknown members ignored, null read as absent, and an array form that gives fields
 * by position. The remaining groups compare exact error texts. Errors in the text or the type tag
 * carry a line and column, and errors in a variant's fields carry none. Other checks cover each
 * field's type and range, and the element count of the array form. A last test checks the names
 * action_name gives for logs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/server/wire.hpp"

namespace corvalin::server {
namespace {

using Message = ClientMessage;

// A successful read yields "(read)", so a case that expected an error fails with a readable
// mismatch rather than calling error() on a success.
std::string error_of(std::string_view text) {
  const auto message = parse_client_message(text);
  return message ? std::string("(read)") : message.error();
}

struct ReadCase {
  std::string text;
  ClientMessage expected;
};

TEST(WireReadTest, ReadsEveryVariant) {
  // The client_info object the hello case below must produce.
  const ClientInfo info{.os_version = "17.2", .app_version = "1.4.0"};
  // The integers sit at their range limits: protocol_version 4294967295, delta_ms INT64_MIN and
  // position_ms UINT64_MAX, so each must be read without loss.
  const std::vector<ReadCase> cases = {
      {R"({"type":"identify"})", Message::Identify{}},
      {R"({"type":"hello","device_id":"d","device_name":"Pixel","token":"t","protocol_version":4294967295,)"
       R"("platform":"android","client_info":{"os_version":"17.2","app_version":"1.4.0"}})",
       Message::Hello{.device_id = "d", .device_name = "Pixel", .token = "t", .protocol_version = 4294967295u,
                      .platform = DevicePlatform::Android, .client_info = info}},
      {R"({"type":"pair_request","device_id":"d","device_name":"Phone","method":"desktop_approval","platform":"ios"})",
       Message::PairRequest{
           .device_id = "d", .device_name = "Phone", .method = "desktop_approval", .platform = DevicePlatform::Ios}},
      {R"({"type":"pair_confirm","code":"123456"})", Message::PairConfirm{.code = "123456"}},
      {R"({"type":"command","action":"skip","session_id":"s","delta_ms":-9223372036854775808})",
       Message::Command{.action = CommandAction::Skip, .session_id = "s", .delta_ms = INT64_MIN}},
      {R"({"type":"command","action":"seek","position_ms":18446744073709551615})",
       Message::Command{.action = CommandAction::Seek, .position_ms = UINT64_MAX}},
      {R"({"type":"command","action":"set_repeat","mode":"one","enabled":false,"level":255,"muted":true})",
       Message::Command{.action = CommandAction::SetRepeat,
                        .enabled = false,
                        .mode = media::RepeatMode::One,
                        .level = 255,
                        .muted = true}},
      {R"({"type":"select_session","session_id":"com.example.player"})",
       Message::SelectSession{.session_id = "com.example.player"}},
      {R"({"type":"enable_player_selection"})", Message::EnablePlayerSelection{}},
      {R"({"type":"play_session","request_id":"r","session_id":"s","stop_session_ids":["a","b"],)"
       R"("pause_session_ids":["c"]})",
       Message::PlaySession{.request_id = "r",
                            .session_id = "s",
                            .stop_session_ids = {"a", "b"},
                            .pause_session_ids = std::vector<std::string>{"c"}}},
      {R"({"type":"ping"})", Message::Ping{}},
  };
  // ASSERT stops a case whose read fails and prints the error, since *message would be invalid.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto message = parse_client_message(c.text);
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(*message, c.expected);
  }
}

// The examples every reader of this protocol must agree on.
TEST(WireReadTest, ReadsTheEdgeCaseExamples) {
  // Text after the value may be whitespace only. An array whose first element is the tag is read
  // by position, and extra object members are ignored even if they name a field or look like
  // "type".
  const std::vector<ReadCase> cases = {
      {R"({"type":"ping"})", Message::Ping{}},
      {R"({"type":"ping","x":1})", Message::Ping{}},
      {R"(["ping"])", Message::Ping{}},
      {"{\"type\":\"ping\"} \n", Message::Ping{}},
      // Whatever the other members of a variant without fields hold, they are ignored.
      {R"({"x":{"deep":[1,null,"s"]},"type":"identify","device_id":5})", Message::Identify{}},
      {R"({"type":"enable_player_selection","type_":"ping"})", Message::EnablePlayerSelection{}},
      // "type" need not come first; absent optionals stay absent.
      {R"({"device_id":"a","type":"hello","device_name":"b","protocol_version":1})",
       Message::Hello{.device_id = "a", .device_name = "b", .protocol_version = 1}},
      {R"({"type":"command","action":"play","colour":"red"})", Message::Command{.action = CommandAction::Play}},
      // Null for an optional field is absent.
      {R"({"type":"command","action":"seek","position_ms":null})", Message::Command{.action = CommandAction::Seek}},
      {R"({"type":"hello","device_id":"a","device_name":"b","token":null,"protocol_version":0,"platform":null,)"
       R"("client_info":null})",
       Message::Hello{.device_id = "a", .device_name = "b"}},
      {R"({"type":"play_session","request_id":"r","session_id":"s"})",
       Message::PlaySession{.request_id = "r", .session_id = "s"}},
      {R"({"type":"play_session","request_id":"r","session_id":"s","pause_session_ids":null})",
       Message::PlaySession{.request_id = "r", .session_id = "s"}},
      // client_info: unknown members ignored, missing ones empty.
      {R"({"type":"pair_request","device_id":"a","device_name":"b","client_info":{"x":[1],"app_version":"2"}})",
       Message::PairRequest{.device_id = "a", .device_name = "b", .client_info = ClientInfo{.app_version = "2"}}},
      {R"({"type":"pair_request","device_id":"a","device_name":"b","client_info":{}})",
       Message::PairRequest{.device_id = "a", .device_name = "b", .client_info = ClientInfo{}}},
      // Strings keep their escapes' characters.
      {R"({"type":"select_session","session_id":"a\"b\\c\u00e9\n"})",
       Message::SelectSession{.session_id = "a\"b\\c\xC3\xA9\n"}},
      // The array form: the fields by position.
      {R"(["select_session","s"])", Message::SelectSession{.session_id = "s"}},
      {R"(["command","skip",null,null,-5000,null,null,null,null])",
       Message::Command{.action = CommandAction::Skip, .delta_ms = -5000}},
      {R"(["play_session","r","s",["a"],null])",
       Message::PlaySession{.request_id = "r", .session_id = "s", .stop_session_ids = {"a"}}},
      {R"(["hello","a","b",null,1,"ios",["14"]])",
       Message::Hello{.device_id = "a",
                      .device_name = "b",
                      .protocol_version = 1,
                      .platform = DevicePlatform::Ios,
                      .client_info = ClientInfo{.os_version = "14"}}},
  };
  // The same check as in ReadsEveryVariant: each text must read and equal its expected message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto message = parse_client_message(c.text);
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(*message, c.expected);
  }
}

struct ErrorCase {
  std::string text;
  std::string error;
};

// Each case is traced with its text, so a failing comparison names the input that caused it.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.error);
  }
}

// The nine tags in the order the parser lists them in an unknown-variant error.
const std::string variants =
    "expected one of `identify`, `hello`, `pair_request`, `pair_confirm`, `command`, `select_session`, "
    "`enable_player_selection`, `play_session`, `ping`";

// Errors found while the text is read carry their place.
TEST(WireReadTest, PlacesErrorsOfTheTextAndOfType) {
  // Columns count from 1 and point at the last character read. `{"type":"ping"}x` reports 16, the
  // x. `{"type":"Ping"}` reports 14, the tag's closing quote. `{"a":1}` reports 7, the closing
  // brace. Empty text reports column 0.
  expect_errors({
      {"x", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"ping"}x)", "trailing characters at line 1 column 16"},
      {"{\"type\":\"ping\"}\n\n  {}", "trailing characters at line 3 column 3"},
      {R"({"type":"Ping"})", "unknown variant `Ping`, " + variants + " at line 1 column 14"},
      {"{\n  \"type\": \"pong\"\n}", "unknown variant `pong`, " + variants + " at line 2 column 16"},
      {R"({"a":1})", "missing field `type` at line 1 column 7"},
      {R"({})", "missing field `type` at line 1 column 2"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"([true])", "invalid type: boolean `true`, expected variant identifier at line 1 column 5"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum ClientMessage at line 1 column 1"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum ClientMessage at line 1 column 6"},
      {R"(null)", "invalid type: null, expected internally tagged enum ClientMessage at line 1 column 4"},
      // A syntax error among the members kept for the variant is still an error of the text.
      {R"({"type":"command","action":"play",)", "EOF while parsing a value at line 1 column 34"},
      {R"({"type":"ping","x":[1,]})", "trailing comma at line 1 column 23"},
  });
}

// The twelve action names in the order the parser lists them.
const std::string actions =
    "expected one of `play`, `pause`, `stop`, `toggle`, `next`, `previous`, `seek`, `skip`, `set_shuffle`, "
    "`set_repeat`, `set_volume`, `set_mute`";

// Errors in a variant's fields carry no place.
TEST(WireReadTest, ReportsFieldErrorsWithoutPlace) {
  // Only the message is compared, so the lack of " at line ... column ..." is part of what is
  // checked.
  expect_errors({
      {R"({"type":"hello","device_id":"a","device_name":"b"})", "missing field `protocol_version`"},
      {R"({"type":"hello","protocol_version":1,"device_name":"b"})", "missing field `device_id`"},
      {R"({"type":"pair_request","device_id":"a"})", "missing field `device_name`"},
      {R"({"type":"pair_confirm"})", "missing field `code`"},
      {R"({"type":"command","session_id":"s"})", "missing field `action`"},
      {R"({"type":"select_session"})", "missing field `session_id`"},
      {R"({"type":"play_session","session_id":"s"})", "missing field `request_id`"},
      {R"({"type":"play_session","request_id":"r"})", "missing field `session_id`"},
      {R"({"type":"hello","device_id":"a","device_id":"b","device_name":"b","protocol_version":1})",
       "duplicate field `device_id`"},
      {R"({"type":"command","action":"play","action":"stop"})", "duplicate field `action`"},
      {R"({"type":"command","action":"play","level":null,"level":5})", "duplicate field `level`"},
      // The first error in the text's order wins.
      {R"({"type":"hello","device_id":5})", "invalid type: integer `5`, expected a string"},
  });
}

// Each prefix is an object left open after valid members, so one case is the prefix plus the field
// under test and the closing brace.
TEST(WireReadTest, ChecksEachFieldsTypeAndRange) {
  const std::string hello = R"({"type":"hello","device_id":"a","device_name":"b",)";
  const std::string command = R"({"type":"command","action":"play",)";
  const std::string pair = R"({"type":"pair_request","device_id":"a","device_name":"b",)";
  const std::string play = R"({"type":"play_session","request_id":"r","session_id":"s",)";
  // A number with a fraction or exponent is a floating point value, even when whole: 1e2 is
  // reported as `100.0` and -0 as `-0.0`, both type errors for integer fields.
  expect_errors({
      // Strings, required ones included: null is a type error.
      {R"({"type":"hello","device_id":null,"device_name":"b","protocol_version":1})",
       "invalid type: null, expected a string"},
      {R"({"type":"select_session","session_id":["s"]})", "invalid type: sequence, expected a string"},
      {R"({"type":"pair_confirm","code":{}})", "invalid type: map, expected a string"},
      {command + R"("session_id":7})", "invalid type: integer `7`, expected a string"},
      // protocol_version: 0 to 4294967295.
      {hello + R"("protocol_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {hello + R"("protocol_version":-1})", "invalid value: integer `-1`, expected u32"},
      {hello + R"("protocol_version":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {hello + R"("protocol_version":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {hello + R"("protocol_version":"1"})", "invalid type: string \"1\", expected u32"},
      {hello + R"("protocol_version":null})", "invalid type: null, expected u32"},
      // position_ms: 0 to 2^64-1.
      {command + R"("position_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {command + R"("position_ms":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {command + R"("position_ms":true})", "invalid type: boolean `true`, expected u64"},
      // delta_ms: -2^63 to 2^63-1.
      {command + R"("delta_ms":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {command + R"("delta_ms":-9223372036854775809})",
       "invalid value: integer `-9223372036854775809`, expected i64"},
      {command + R"("delta_ms":-0})", "invalid type: floating point `-0.0`, expected i64"},
      // level: 0 to 255.
      {R"({"type":"command","action":"set_volume","level":256})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"command","action":"set_volume","level":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"type":"command","action":"set_volume","level":50.0})", "invalid type: floating point `50.0`, expected u8"},
      // Booleans.
      {command + R"("enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {command + R"("muted":1})", "invalid type: integer `1`, expected a boolean"},
      // Enumerations.
      {R"({"type":"command","action":"jump"})", "unknown variant `jump`, " + actions},
      {R"({"type":"command","action":"Play"})", "unknown variant `Play`, " + actions},
      {R"({"type":"command","action":3})", "invalid type: integer `3`, expected enum CommandAction"},
      {command + R"("mode":"shuffle"})", "unknown variant `shuffle`, expected one of `off`, `one`, `all`"},
      {command + R"("mode":1})", "invalid type: integer `1`, expected enum RepeatMode"},
      {pair + R"("platform":"web"})", "unknown variant `web`, expected `android` or `ios`"},
      {pair + R"("platform":false})", "invalid type: boolean `false`, expected enum DevicePlatform"},
      // client_info and its members: null is a type error inside.
      {pair + R"("client_info":"x"})", "invalid type: string \"x\", expected struct ClientInfo"},
      {pair + R"("client_info":{"os_version":null}})", "invalid type: null, expected a string"},
      {pair + R"("client_info":{"app_version":2}})", "invalid type: integer `2`, expected a string"},
      {pair + R"("client_info":{"os_version":"a","os_version":"b"}})", "duplicate field `os_version`"},
      // Lists of session ids: stop_session_ids takes no null.
      {play + R"("stop_session_ids":null})", "invalid type: null, expected a sequence"},
      {play + R"("stop_session_ids":"a"})", "invalid type: string \"a\", expected a sequence"},
      {play + R"("pause_session_ids":[1]})", "invalid type: integer `1`, expected a string"},
      {play + R"("pause_session_ids":{}})", "invalid type: map, expected a sequence"},
  });
}

// Lengths count the elements after the tag. Hello needs 6, Command 8, PairRequest 5, and
// PairConfirm and SelectSession 1 each. A variant whose array holds too many elements reports the
// count it expects.
TEST(WireReadTest, ArrayFormNeedsEachVariantsFields) {
  expect_errors({
      {R"(["hello","a"])", "invalid length 1, expected struct variant ClientMessage::Hello with 6 elements"},
      {R"(["hello","a","b",null,1,null])",
       "invalid length 5, expected struct variant ClientMessage::Hello with 6 elements"},
      {R"(["pair_request"])", "invalid length 0, expected struct variant ClientMessage::PairRequest with 5 elements"},
      {R"(["pair_confirm"])", "invalid length 0, expected struct variant ClientMessage::PairConfirm with 1 element"},
      {R"(["command","play"])", "invalid length 1, expected struct variant ClientMessage::Command with 8 elements"},
      {R"(["select_session"])",
       "invalid length 0, expected struct variant ClientMessage::SelectSession with 1 element"},
      // stop_session_ids may be left off; pause_session_ids may not.
      {R"(["play_session","r","s"])",
       "invalid length 3, expected struct variant ClientMessage::PlaySession with 4 elements"},
      {R"(["select_session","s","t"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["command",5])", "invalid type: integer `5`, expected enum CommandAction"},
  });
}

// Logs use the enumerator's own spelling, such as "SetShuffle", not the wire name "set_shuffle".
TEST(WireReadTest, NamesActionsForLogs) {
  EXPECT_EQ(action_name(CommandAction::Play), "Play");
  EXPECT_EQ(action_name(CommandAction::SetShuffle), "SetShuffle");
  EXPECT_EQ(action_name(CommandAction::SetMute), "SetMute");
}

}  // namespace
}  // namespace corvalin::server
