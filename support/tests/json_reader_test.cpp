#include "support/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/json_record.hpp"
#include "support/json_value.hpp"
#include "support/json_writer.hpp"

namespace corvalin::support::json {
namespace {

// ---- Types shaped like the records the reader serves ----

enum class Platform { Android, Ios };
// Maps each wire name to its enumerator. The quoted name appears in "expected enum Platform"
// errors. A name that is not listed, including one in another case such as "Android", gives an
// unknown variant error.
constexpr auto json_enum(Of<Platform>) {
  return enumeration<Platform>("enum Platform", {{"android", Platform::Android}, {"ios", Platform::Ios}});
}

// The first three fields are required, so an object lacking one gives "missing field". The two
// optional fields are Defaulted, so they may be left out of an object or off the end of the array
// form.
struct Device {
  std::string device_id;
  std::string name;
  std::uint64_t paired_at = 0;
  std::optional<std::uint64_t> last_seen;
  std::optional<Platform> platform;
};
constexpr auto json_record(Of<Device>) {
  return record<Device>("struct Device", field("device_id", &Device::device_id), field("name", &Device::name),
                        field("paired_at", &Device::paired_at),
                        field("last_seen", &Device::last_seen, Presence::Defaulted),
                        field("platform", &Device::platform, Presence::Defaulted));
}

// Every field is Defaulted, so each test case can give one member alone. Each integer width checks
// its own range.
struct Widths {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  bool flag = false;
  std::string text;
  std::vector<std::string> list;
  std::optional<std::uint16_t> maybe;
};
constexpr auto json_record(Of<Widths>) {
  constexpr auto d = Presence::Defaulted;
  return record<Widths>("struct Widths", field("u8", &Widths::u8, d), field("u16", &Widths::u16, d),
                        field("u32", &Widths::u32, d), field("i64", &Widths::i64, d), field("flag", &Widths::flag, d),
                        field("text", &Widths::text, d), field("list", &Widths::list, d),
                        field("maybe", &Widths::maybe, d));
}

// A union told apart by "type", with the shapes and names of the phone protocol's messages.
enum class Action { Play, Pause, Stop, Toggle, Next, Previous, Seek, Skip, SetShuffle, SetRepeat, SetVolume, SetMute };
constexpr auto json_enum(Of<Action>) {
  return enumeration<Action>("enum CommandAction",
                             {{"play", Action::Play},
                              {"pause", Action::Pause},
                              {"stop", Action::Stop},
                              {"toggle", Action::Toggle},
                              {"next", Action::Next},
                              {"previous", Action::Previous},
                              {"seek", Action::Seek},
                              {"skip", Action::Skip},
                              {"set_shuffle", Action::SetShuffle},
                              {"set_repeat", Action::SetRepeat},
                              {"set_volume", Action::SetVolume},
                              {"set_mute", Action::SetMute}});
}

// Both fields are Defaulted, so a `client_info` object that gives only `os_version` reads
// `app_version` as an empty string.
struct Info {
  std::string os_version;
  std::string app_version;
};
constexpr auto json_record(Of<Info>) {
  return record<Info>("struct ClientInfo", field("os_version", &Info::os_version, Presence::Defaulted),
                      field("app_version", &Info::app_version, Presence::Defaulted));
}

struct Identify {};
struct EnableSelection {};
struct Ping {};
// A variant with no fields. In the array form, any element after the tag is refused with "expected
// 0 elements in sequence".
constexpr auto json_record(Of<Identify>) { return record<Identify>("unit variant ClientMessage::Identify"); }
constexpr auto json_record(Of<EnableSelection>) {
  return record<EnableSelection>("unit variant ClientMessage::EnablePlayerSelection");
}
constexpr auto json_record(Of<Ping>) { return record<Ping>("unit variant ClientMessage::Ping"); }

struct Hello {
  std::string device_id;
  std::string device_name;
  std::optional<std::string> token;
  std::uint32_t protocol_version = 0;
  std::optional<Platform> platform;
  std::optional<Info> client_info;
};
// No Presence is given here. The tests show that an omitted optional field reads as nullopt, while
// an omitted `protocol_version` gives "missing field".
constexpr auto json_record(Of<Hello>) {
  return record<Hello>("struct variant ClientMessage::Hello", field("device_id", &Hello::device_id),
                       field("device_name", &Hello::device_name), field("token", &Hello::token),
                       field("protocol_version", &Hello::protocol_version), field("platform", &Hello::platform),
                       field("client_info", &Hello::client_info));
}

struct PairRequest {
  std::string device_id;
  std::string device_name;
  std::optional<std::string> method;
  std::optional<Platform> platform;
  std::optional<Info> client_info;
};
constexpr auto json_record(Of<PairRequest>) {
  return record<PairRequest>("struct variant ClientMessage::PairRequest", field("device_id", &PairRequest::device_id),
                             field("device_name", &PairRequest::device_name), field("method", &PairRequest::method),
                             field("platform", &PairRequest::platform),
                             field("client_info", &PairRequest::client_info));
}

struct PairConfirm {
  std::string code;
};
constexpr auto json_record(Of<PairConfirm>) {
  return record<PairConfirm>("struct variant ClientMessage::PairConfirm", field("code", &PairConfirm::code));
}

struct Command {
  Action action = Action::Play;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> position_ms;
  std::optional<std::int64_t> delta_ms;
  std::optional<bool> enabled;
  std::optional<std::string> mode;
  std::optional<std::uint8_t> level;
  std::optional<bool> muted;
};
// Only `action` must be present. Every other field is optional and reads as nullopt when absent or
// null.
constexpr auto json_record(Of<Command>) {
  return record<Command>("struct variant ClientMessage::Command", field("action", &Command::action),
                         field("session_id", &Command::session_id), field("position_ms", &Command::position_ms),
                         field("delta_ms", &Command::delta_ms), field("enabled", &Command::enabled),
                         field("mode", &Command::mode), field("level", &Command::level),
                         field("muted", &Command::muted));
}

struct SelectSession {
  std::string session_id;
};
constexpr auto json_record(Of<SelectSession>) {
  return record<SelectSession>("struct variant ClientMessage::SelectSession",
                               field("session_id", &SelectSession::session_id));
}

struct PlaySession {
  std::string request_id;
  std::string session_id;
  std::vector<std::string> stop_session_ids;
  std::optional<std::vector<std::string>> pause_session_ids;
};
// A missing `stop_session_ids` reads as an empty list, but an explicit null is refused with
// "expected a sequence". `pause_session_ids` is optional, so it takes absence as nullopt.
constexpr auto json_record(Of<PlaySession>) {
  return record<PlaySession>("struct variant ClientMessage::PlaySession",
                             field("request_id", &PlaySession::request_id),
                             field("session_id", &PlaySession::session_id),
                             field("stop_session_ids", &PlaySession::stop_session_ids, Presence::Defaulted),
                             field("pause_session_ids", &PlaySession::pause_session_ids));
}

using Message = std::variant<Identify, Hello, PairRequest, PairConfirm, Command, SelectSession, EnableSelection,
                             PlaySession, Ping>;
// The "type" member picks the alternative and may stand anywhere in the object. In the array form
// the tag is the first element. The order given here is the order of the "expected one of" list in
// an unknown variant error.
constexpr auto json_tagged(Of<Message>) {
  return tagged<Message>("type", "internally tagged enum ClientMessage", alternative<Identify>("identify"),
                         alternative<Hello>("hello"), alternative<PairRequest>("pair_request"),
                         alternative<PairConfirm>("pair_confirm"), alternative<Command>("command"),
                         alternative<SelectSession>("select_session"),
                         alternative<EnableSelection>("enable_player_selection"),
                         alternative<PlaySession>("play_session"), alternative<Ping>("ping"));
}

template <class T>
std::string error_text(const Result<T, ReadError>& result) {
  // A successful read turns into "(read)", so a test expecting an error fails with a readable
  // mismatch instead of crashing.
  return result ? std::string("(read)") : result.error().to_string();
}

// Reads any well-formed value (and counts its nesting).
Status read_any(std::string_view text) {
  // Fills a Tape, so any well-formed value is accepted regardless of its shape, and only syntax
  // and nesting are checked.
  Tape tape;
  TapeSink sink(tape);
  return read_text(text, sink);
}

struct ErrorCase {
  std::string text;
  std::string error;
};

// ---- Syntax ----

TEST(JsonSyntaxTest, NamesEachSyntaxErrorWithItsPlace) {
  // Columns count bytes from 1, with column 0 for empty input. An error at the end of the text
  // points at the last byte read, for example "[1" gives column 2. CR LF counts as one line break.
  // A byte-order mark is not accepted, and a NUL after a value counts as trailing characters.
  const std::vector<ErrorCase> cases = {
      {"x", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("a\qb")", "invalid escape at line 1 column 4"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"[-01]", "invalid number at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"+1", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}}", "trailing characters at line 1 column 3"},
      {std::string("[1]\0", 4), "trailing characters at line 1 column 4"},
      {std::string("[1\0]", 4), "expected `,` or `]` at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\n  \"a\": 1,\n  \"b\": x\n}", "expected value at line 3 column 8"},
      {"[\r\n1,\r\n]", "trailing comma at line 3 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Status status = read_any(c.text);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), c.error);
  }
}

TEST(JsonSyntaxTest, TakesWellFormedValuesWithWhiteSpaceAround) {
  // The text around a value may use JSON's four white-space characters. Escapes, including a
  // surrogate pair, and numbers such as -0 and 1E5 are accepted.
  for (const std::string text : {" {} ", "[1, -2, 3.5, \"\\u00e9\\ud83d\\ude00\", true, false, null]\n\t\r ",
                                 R"({"a":{"b":[{}]}})", "0", "-0", "1E5", "\"\""}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(read_any(text));
  }
}

TEST(JsonSyntaxTest, RefusesNestingPastTheLimit) {
  // max_depth - 1 levels are allowed. One more is refused at the bracket that opens level
  // max_depth, which is column 128 here.
  const std::size_t deepest = max_depth - 1;
  EXPECT_TRUE(read_any(std::string(deepest, '[') + std::string(deepest, ']')));
  const Status refused = read_any(std::string(max_depth, '[') + std::string(max_depth, ']'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonSyntaxTest, EveryValueCountsTowardsTheNestingLimit) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The prefix is 50 bytes, and the object itself is one level. So the nested part may be
  // max_depth - 2 deep, and the 127th bracket, at column 50 + 127 = 177, is refused.
  const std::string skipped = R"({"device_id":"a","name":"b","paired_at":1,"extra":)";
  // Skipped members may nest as deep as the limit allows, and no deeper.
  EXPECT_TRUE(read<Device>(skipped + nested(max_depth - 2) + "}"));
  EXPECT_EQ(error_text(read<Device>(skipped + nested(300) + "}")),
            "recursion limit exceeded at line 1 column 177");
  // Reading stops at the limit: three million levels cost no more than 128.
  EXPECT_EQ(error_text(read<Device>(skipped + std::string(3'000'000, '['))),
            "recursion limit exceeded at line 1 column 177");
  EXPECT_EQ(read_any("{\"x\":\n" + std::string(3'000'000, '[')).error().to_string(),
            "recursion limit exceeded at line 2 column 127");
}

// ---- Records ----

TEST(JsonRecordTest, ReadsARecordFromAnObjectInAnyOrder) {
  // Members may come in any order. An unknown member is skipped with its nested value, and null
  // gives nullopt for an optional field.
  const auto device = read<Device>(R"({"paired_at": 17, "name": "Pixel", "unknown": {"x": [1]}, "device_id": "p1",
                                     "platform": "ios", "last_seen": null})");
  ASSERT_TRUE(device) << error_text(device);
  EXPECT_EQ(device->device_id, "p1");
  EXPECT_EQ(device->name, "Pixel");
  EXPECT_EQ(device->paired_at, 17u);
  EXPECT_EQ(device->last_seen, std::nullopt);
  EXPECT_EQ(device->platform, Platform::Ios);
}

TEST(JsonRecordTest, ReadsARecordFromAnArrayOfItsValues) {
  // The array form lists the values in field order. Trailing Defaulted fields may be left off, as
  // the three-element case shows.
  const auto full = read<Device>(R"(["p1", "Pixel", 17, 99, "android"])");
  ASSERT_TRUE(full) << error_text(full);
  EXPECT_EQ(full->last_seen, 99u);
  EXPECT_EQ(full->platform, Platform::Android);

  const auto shortest = read<Device>(R"(["p1", "Pixel", 17])");
  ASSERT_TRUE(shortest) << error_text(shortest);
  EXPECT_EQ(shortest->last_seen, std::nullopt);
  EXPECT_EQ(shortest->platform, std::nullopt);
}

TEST(JsonRecordTest, RefusesRecordsThatBreakTheRules) {
  // "missing field" is reported at the closing brace. A duplicate is reported after the repeated
  // key and the space that follows it (column 28, then 29). A too-short array names all five
  // elements even though three suffice. A sixth element is refused as trailing characters at its
  // first byte.
  const std::vector<ErrorCase> cases = {
      {R"({"device_id":"a","paired_at":1})", "missing field `name` at line 1 column 31"},
      {R"({"device_id":"a","device_id":"b"})", "duplicate field `device_id` at line 1 column 28"},
      {R"({"device_id":"a","device_id" :"b"})", "duplicate field `device_id` at line 1 column 29"},
      {R"({"device_id":"a","name":"b","paired_at":1,"platform":"web"})",
       "unknown variant `web`, expected `android` or `ios` at line 1 column 58"},
      {R"({"device_id":"a","name":"b","paired_at":1,"platform":"Android"})",
       "unknown variant `Android`, expected `android` or `ios` at line 1 column 62"},
      {R"({"device_id":"a","name":"b","paired_at":1,"platform":3})",
       "invalid type: integer `3`, expected enum Platform at line 1 column 54"},
      {R"({"device_id":"a","name":"b","paired_at":"1"})",
       "invalid type: string \"1\", expected u64 at line 1 column 43"},
      {R"({"device_id":"a","name":"b","paired_at":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 42"},
      {R"({"device_id":"a","name":"b","paired_at":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 43"},
      {R"({"device_id":"a","name":"b","paired_at":null})", "invalid type: null, expected u64 at line 1 column 44"},
      {R"({"device_id":"a","name":"b","paired_at":[1]})", "invalid type: sequence, expected u64 at line 1 column 40"},
      {R"({"device_id":7})", "invalid type: integer `7`, expected a string at line 1 column 14"},
      {R"(["a","b"])", "invalid length 2, expected struct Device with 5 elements at line 1 column 9"},
      {R"([])", "invalid length 0, expected struct Device with 5 elements at line 1 column 2"},
      {R"(["a","b",1,null,null,"x"])", "trailing characters at line 1 column 22"},
      {R"("device")", "invalid type: string \"device\", expected struct Device at line 1 column 8"},
      {R"(5)", "invalid type: integer `5`, expected struct Device at line 1 column 1"},
      {R"({"device_id":"a","name":"b","paired_at":1} x)", "trailing characters at line 1 column 44"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_text(read<Device>(c.text)), c.error);
  }
}

TEST(JsonRecordTest, ReportsTheFirstErrorTheTextHolds) {
  // The type error comes before the syntax error, which comes before the missing field.
  EXPECT_EQ(error_text(read<Device>(R"({"paired_at":"x",)")),
            "invalid type: string \"x\", expected u64 at line 1 column 16");
  EXPECT_EQ(error_text(read<Device>(R"({"paired_at":1,)")), "EOF while parsing a value at line 1 column 15");
}

TEST(JsonRecordTest, ChecksEveryIntegerWidthAndValueType) {
  // Integers out of range are "invalid value". Any floating number, even an integral one such as
  // 50.0, 1e2 or -0, is "invalid type". Integers too big for 64 bits are still named with all
  // their digits. Only the first error is reported, even across lines.
  const std::vector<ErrorCase> cases = {
      {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"u8":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 8"},
      {R"({"u8":50.0})", "invalid type: floating point `50.0`, expected u8 at line 1 column 10"},
      {R"({"u16":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 12"},
      {R"({"u16":"x"})", "invalid type: string \"x\", expected u16 at line 1 column 10"},
      {R"({"u16":-0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 9"},
      {R"({"u16":1e2})", "invalid type: floating point `100.0`, expected u16 at line 1 column 10"},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"u32":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u32 at line 1 column 27"},
      {R"({"u32":18446744073709551616.0})",
       "invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 29"},
      {R"({"i64":-9223372036854775809})",
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 27"},
      {R"({"u8":123456789012345678901234567890})",
       "invalid value: integer `123456789012345678901234567890`, expected u8 at line 1 column 36"},
      {R"({"text":-123456789012345678901234567890})",
       "invalid type: integer `-123456789012345678901234567890`, expected a string at line 1 column 39"},
      {R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"flag":5})", "invalid type: integer `5`, expected a boolean at line 1 column 9"},
      {R"({"flag":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 14"},
      {R"({"text":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"text":{}})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"list":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"list":{"a":1}})", "invalid type: map, expected a sequence at line 1 column 8"},
      {R"({"list":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"({"maybe":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {"{\"text\":1,\n\"u8\":\n  300}", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {"{\"u8\":\n  300}", "invalid value: integer `300`, expected u8 at line 2 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_text(read<Widths>(c.text)), c.error);
  }
}

TEST(JsonRecordTest, ReadsEveryWidthAtItsLimits) {
  const auto widths = read<Widths>(
      R"({"u8":255,"u16":65535,"u32":4294967295,"i64":-9223372036854775808,"flag":true,"text":"a\"b\\c\u00e9",)"
      R"("list":["x","y"],"maybe":null})");
  ASSERT_TRUE(widths) << error_text(widths);
  EXPECT_EQ(widths->u8, 255);
  EXPECT_EQ(widths->u16, 65535);
  EXPECT_EQ(widths->u32, 4294967295u);
  EXPECT_EQ(widths->i64, INT64_MIN);
  EXPECT_TRUE(widths->flag);
  EXPECT_EQ(widths->text, "a\"b\\c\xC3\xA9");
  EXPECT_EQ(widths->list, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(widths->maybe, std::nullopt);
}

// The factory builds one default record, and only when a Defaulted field is missing. The array
// read below gives all eight values, so `made` stays at 1.
TEST(JsonRecordTest, MissingDefaultedFieldsComeFromOneDefaultRecordMadeOnlyWhenNeeded) {
  int made = 0;
  auto make = [&made] {
    ++made;
    Widths defaults;
    defaults.u16 = 8080;
    defaults.text = "default";
    return defaults;
  };
  const auto partial = read<Widths>(R"({"u8":1})", make);
  ASSERT_TRUE(partial) << error_text(partial);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(partial->u8, 1);
  EXPECT_EQ(partial->u16, 8080);
  EXPECT_EQ(partial->text, "default");

  const auto complete =
      read<Widths>(R"([2, 3, 4, 5, false, "t", [], 6])", make);
  ASSERT_TRUE(complete) << error_text(complete);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(complete->maybe, 6);
}

TEST(JsonRecordTest, NamesTheExpectedStructForNestedRecords) {
  // An error inside a list of records still names the struct. The missing field inside the first
  // element is placed at that object's closing brace, column 29.
  EXPECT_EQ(error_text(read<std::vector<Device>>(R"([5])")),
            "invalid type: integer `5`, expected struct Device at line 1 column 2");
  EXPECT_EQ(error_text(read<std::vector<Device>>(R"([{"device_id":"a","name":"b"}])")),
            "missing field `paired_at` at line 1 column 29");
}

// ---- Messages told apart by "type" ----

TEST(JsonTaggedTest, ReadsTheTagWhereverItStands) {
  // The tag is found first, among unknown members, as the first element of an array, before
  // trailing white space, or after a deeply nested member. Members before the tag are kept and
  // read once the alternative is known.
  for (const std::string text : {R"({"type":"ping"})", R"({"type":"ping","x":1})", R"(["ping"])",
                                 "{\"type\":\"ping\"} \n", R"({"x":{"deep":[1,2]},"type":"ping"})"}) {
    SCOPED_TRACE(text);
    const auto message = read<Message>(text);
    ASSERT_TRUE(message) << error_text(message);
    EXPECT_TRUE(std::holds_alternative<Ping>(*message));
  }

  const auto hello = read<Message>(R"({"device_id":"a","type":"hello","device_name":"b","protocol_version":1})");
  ASSERT_TRUE(hello) << error_text(hello);
  const auto& h = std::get<Hello>(*hello);
  EXPECT_EQ(h.device_id, "a");
  EXPECT_EQ(h.device_name, "b");
  EXPECT_EQ(h.protocol_version, 1u);
  EXPECT_EQ(h.token, std::nullopt);
  EXPECT_EQ(h.platform, std::nullopt);
  EXPECT_FALSE(h.client_info.has_value());
}

TEST(JsonTaggedTest, ReadsOptionalFieldsAndDefaults) {
  // The unknown member "colour" is ignored, and null for `position_ms` gives nullopt.
  const auto command = read<Message>(R"({"type":"command","action":"seek","position_ms":null,"colour":"red"})");
  ASSERT_TRUE(command) << error_text(command);
  EXPECT_EQ(std::get<Command>(*command).action, Action::Seek);
  EXPECT_EQ(std::get<Command>(*command).position_ms, std::nullopt);

  const auto play = read<Message>(R"({"type":"play_session","request_id":"r","session_id":"s"})");
  ASSERT_TRUE(play) << error_text(play);
  EXPECT_TRUE(std::get<PlaySession>(*play).stop_session_ids.empty());
  EXPECT_EQ(std::get<PlaySession>(*play).pause_session_ids, std::nullopt);

  const auto info = read<Message>(
      R"({"type":"pair_request","device_id":"a","device_name":"b","client_info":{"os_version":"14","x":1}})");
  ASSERT_TRUE(info) << error_text(info);
  ASSERT_TRUE(std::get<PairRequest>(*info).client_info.has_value());
  EXPECT_EQ(std::get<PairRequest>(*info).client_info->os_version, "14");
  EXPECT_EQ(std::get<PairRequest>(*info).client_info->app_version, "");

  // After the tag, the array lists all eight Command fields in order. The fifth element, -5000, is
  // the fourth field, `delta_ms`.
  const auto array = read<Message>(R"(["command","skip",null,null,-5000,null,null,null,null])");
  ASSERT_TRUE(array) << error_text(array);
  EXPECT_EQ(std::get<Command>(*array).delta_ms, -5000);
}

TEST(JsonTaggedTest, PlacesErrorsOfTheTextAndTagButNotOfTheFields) {
  const std::string variants =
      "expected one of `identify`, `hello`, `pair_request`, `pair_confirm`, `command`, `select_session`, "
      "`enable_player_selection`, `play_session`, `ping`";
  const std::string actions =
      "expected one of `play`, `pause`, `stop`, `toggle`, `next`, `previous`, `seek`, `skip`, `set_shuffle`, "
      "`set_repeat`, `set_volume`, `set_mute`";
  // Errors in the text or in the tag carry a place. Errors while reading the chosen alternative's
  // fields carry none. In the array form, too few elements name the record and its full count,
  // while too many give "expected N element(s) in sequence".
  const std::vector<ErrorCase> cases = {
      // The text and the tag: with places.
      {R"({"type":"Ping"})", "unknown variant `Ping`, " + variants + " at line 1 column 14"},
      {R"({"type":"ping"}x)", "trailing characters at line 1 column 16"},
      {R"({"type":"ping",)", "EOF while parsing a value at line 1 column 15"},
      {R"({"a":1})", "missing field `type` at line 1 column 7"},
      {R"({})", "missing field `type` at line 1 column 2"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum ClientMessage at line 1 column 1"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum ClientMessage at line 1 column 6"},
      {"x", "expected value at line 1 column 1"},
      // The fields: without.
      {R"({"type":"hello","device_id":"a","device_name":"b"})", "missing field `protocol_version`"},
      {R"({"type":"hello","device_id":"a","device_id":"b","device_name":"b","protocol_version":1})",
       "duplicate field `device_id`"},
      {R"({"type":"command","action":"jump"})", "unknown variant `jump`, " + actions},
      {R"({"type":"command","action":"set_volume","level":256})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"command","action":"set_volume","level":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"type":"command","action":"set_volume","level":50.0})",
       "invalid type: floating point `50.0`, expected u8"},
      {R"({"type":"command","action":"seek","position_ms":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"type":"hello","device_id":"a","device_name":"b","protocol_version":1,"platform":"web"})",
       "unknown variant `web`, expected `android` or `ios`"},
      {R"({"type":"hello","device_id":null,"device_name":"b","protocol_version":1})",
       "invalid type: null, expected a string"},
      {R"({"type":"play_session","request_id":"r","session_id":"s","stop_session_ids":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"pair_request","device_id":"a","device_name":"b","client_info":{"os_version":null}})",
       "invalid type: null, expected a string"},
      {R"({"type":"pair_request","device_id":"a","device_name":"b","client_info":"x"})",
       "invalid type: string \"x\", expected struct ClientInfo"},
      {R"(["hello","a"])", "invalid length 1, expected struct variant ClientMessage::Hello with 6 elements"},
      {R"(["pair_confirm"])", "invalid length 0, expected struct variant ClientMessage::PairConfirm with 1 element"},
      {R"(["select_session","s","t"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_text(read<Message>(c.text)), c.error);
  }
}

TEST(JsonTaggedTest, KeptMembersAreStillReadStrictly) {
  // Members kept aside for an alternative that ignores them must still be well formed.
  EXPECT_EQ(error_text(read<Message>(R"({"x":"\ud800","type":"ping"})")),
            "unexpected end of hex escape at line 1 column 13");
  // `{"type":"ping","x":` is 19 bytes, so the 127th bracket, which is the 128th level with the
  // object, is refused at column 19 + 127 = 146.
  EXPECT_EQ(error_text(read<Message>("{\"type\":\"ping\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}")),
            "recursion limit exceeded at line 1 column 146");
}

// ---- Whole values from outside ----

TEST(JsonValueTest, TakesOneValueWithWhiteSpaceAroundAndNothingElse) {
  struct Case {
    std::string text;
    std::string error;  // empty: read as `[{"a":1}]`
  };
  // max_depth - 2 arrays around an object make max_depth - 1 levels, the deepest allowed. Wrapping
  // it once more is refused.
  const std::string deepest = std::string(max_depth - 2, '[') + "{\"a\":1}" + std::string(max_depth - 2, ']');
  const std::vector<Case> cases = {
      {R"([{"a":1}])", ""},
      {" \t\r\n[{\"a\":1}] \n\r\t", ""},
      {"\xEF\xBB\xBF[{\"a\":1}]", "expected value at line 1 column 1"},        // a byte-order mark
      {std::string("[{\"a\":1}]\0junk", 14), "trailing characters at line 1 column 10"},  // NUL and junk
      {std::string("[{\"a\":1}]\0", 10), "trailing characters at line 1 column 10"},
      {std::string("[{\"a\":\0}]", 10), "expected value at line 1 column 7"},
      {R"([{"a":1}] x)", "trailing characters at line 1 column 11"},
      {R"([{"a":1}][])", "trailing characters at line 1 column 10"},
      {"[{\"a\":1}]\n\u00a0", "trailing characters at line 2 column 1"},  // white space outside JSON's four
      {"", "EOF while parsing a value at line 1 column 0"},
      {deepest, ""},
      {"[" + deepest + "]", "recursion limit exceeded at line 1 column 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto value = read_value(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(value) << value.error().to_string();
      // Unwraps single-element arrays until `[{"a":1}]` remains, so the deepest case compares
      // equal to the plain one.
      const nlohmann::json* inner = &*value;
      while (inner->is_array() && inner->size() == 1 && inner->front().is_array()) inner = &inner->front();
      EXPECT_EQ(*inner, nlohmann::json::parse(R"([{"a":1}])"));
    } else {
      EXPECT_EQ(error_text(value), c.error);
    }
  }
}

// ---- Texts ----

TEST(JsonTextTest, NamesReceivedValuesInTheStandardForm) {
  // Floating numbers are written without an exponent and always with a fractional part, and NaN is
  // written by name.
  EXPECT_EQ(unexpected::floating(50), "floating point `50.0`");
  EXPECT_EQ(unexpected::floating(0.5), "floating point `0.5`");
  EXPECT_EQ(unexpected::floating(1e20), "floating point `100000000000000000000.0`");
  EXPECT_EQ(unexpected::floating(1.5e-7), "floating point `0.00000015`");
  EXPECT_EQ(unexpected::floating(-0.0), "floating point `-0.0`");
  EXPECT_EQ(unexpected::floating(std::nan("")), "floating point `NaN`");
  EXPECT_EQ(unexpected::string("a\"b\\c\nd\te\x01\x7F" "\xC3\xA9"), "string \"a\\\"b\\\\c\\nd\\te\\u{1}\\u{7f}\xC3\xA9\"");
  EXPECT_EQ(unexpected::string(std::string("\0", 1)), "string \"\\0\"");
  EXPECT_EQ(unexpected::boolean(false), "boolean `false`");
  EXPECT_EQ(unexpected::signed_integer(-5), "integer `-5`");
}

TEST(JsonTextTest, ListsExpectedNamesByCount) {
  const std::vector<std::string_view> one{"a"};
  const std::vector<std::string_view> two{"a", "b"};
  const std::vector<std::string_view> three{"a", "b", "c"};
  // One expected name stands alone, two are joined by "or", three or more get "one of" and commas,
  // and an empty list says there are no variants.
  EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", two), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
}

// ---- Writing ----

TEST(JsonWriterTest, WritesFieldsInOrderWithNullsAndEnumNames) {
  Device device{.device_id = "p1", .name = "Pixel", .paired_at = 5, .last_seen = std::nullopt, .platform = Platform::Ios};
  // Fields are written in record order, nullopt as null and enums by their wire name. The indented
  // dump reads back, and an empty list is written as `[]` even with indentation.
  EXPECT_EQ(to_json(device).dump(),
            R"({"device_id":"p1","name":"Pixel","paired_at":5,"last_seen":null,"platform":"ios"})");
  const auto back = read<Device>(to_json(device).dump(2));
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(back->platform, Platform::Ios);
  EXPECT_EQ(to_json(std::vector<std::string>{}).dump(2), "[]");
}

}  // namespace
}  // namespace corvalin::support::json
