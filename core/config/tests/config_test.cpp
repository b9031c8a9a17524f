/*
 * Tests the settings record Config. to_text writes it as JSON in one fixed form. parse_config
 * reads either an object or a positional array and calls a defaults function only when some key is
 * missing. load_config finds the file, moves aside one it cannot use with a single warning, and
 * falls back to defaults. Loading runs in a Sandbox folder with scripts that name the computer,
 * and save writes exactly what to_text gives. Helpers for versions, paired devices, token hashes
 * and millisecond times are checked last.
 */
#include "core/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "core/config/tests/sandbox.hpp"
#include "support/log.hpp"

namespace corvalin::config {
namespace {

using testing::Sandbox;

// Lowercase version 4 UUID form: the third group starts with 4 and the fourth with 8, 9, a or b.
// regex_match requires the whole id to fit.
const std::regex uuid_form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Defaults without child processes: fixed values, counted.
struct FixedDefaults {
  int made = 0;
  std::function<Config()> maker() {
    return [this] {
      ++made;
      Config config;
      config.device_id = "default-device";
      config.telemetry_installation_id = "default-telemetry";
      config.computer_name = "Default Mac";
      return config;
    };
  }
};

// Sets every field away from its default. The name holds an apostrophe, quotes and a line feed to
// test escaping. The two devices between them cover a null and a set last_seen and platform.
Config sample() {
  Config config;
  config.device_id = "0b0c6a52-6a1e-4f57-9a52-3d1f2a8f3c11";
  config.telemetry_installation_id = "e2b5d1f4-8f6c-4a9e-b1d2-7c3e5f9a0b21";
  config.telemetry_install_reported = true;
  config.computer_name = "Ana's \"Studio\"\n";
  config.port = 5000;
  config.last_auto_port = 51234;
  config.autostart = false;
  config.bluetooth_enabled = true;
  config.bluetooth_approved_devices = {"p1", "p2"};
  config.ui_language = "fr";
  config.last_run_version = "1.2.0";
  config.paired_devices = {
      {.device_id = "p1", .name = "Pixel", .token_hash = std::string(64, 'a'), .paired_at = 1700000000000,
       .last_seen = std::nullopt, .platform = DevicePlatform::Android},
      {.device_id = "p2", .name = "iPhone", .token_hash = std::string(64, 'b'), .paired_at = 1700000000001,
       .last_seen = 1700000000500, .platform = std::nullopt},
  };
  return config;
}

std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  // ordered_json keeps keys in file order, so comparing the result with twelve_keys checks both
  // which keys were written and their order.
  const auto json = nlohmann::ordered_json::parse(text);
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The order here is the order in which to_text writes the top-level keys.
const std::vector<std::string> twelve_keys = {
    "device_id",        "telemetry_installation_id", "telemetry_install_reported", "computer_name",
    "port",             "last_auto_port",            "autostart",                  "bluetooth_enabled",
    "bluetooth_approved_devices", "ui_language",     "last_run_version",           "paired_devices"};

// ---- The exact form ----

TEST(ConfigTextTest, WritesTheDefaultsInTheExactForm) {
  Config config;
  config.device_id = "0b0c6a52-6a1e-4f57-9a52-3d1f2a8f3c11";
  config.telemetry_installation_id = "e2b5d1f4-8f6c-4a9e-b1d2-7c3e5f9a0b21";
  config.computer_name = "Studio";
  // The defaults are port 0, autostart true, bluetooth off, empty arrays, and null for the three
  // optional values. Keys are indented by two spaces, and nothing follows the closing brace, not
  // even a line feed.
  EXPECT_EQ(to_text(config),
            "{\n"
            "  \"device_id\": \"0b0c6a52-6a1e-4f57-9a52-3d1f2a8f3c11\",\n"
            "  \"telemetry_installation_id\": \"e2b5d1f4-8f6c-4a9e-b1d2-7c3e5f9a0b21\",\n"
            "  \"telemetry_install_reported\": false,\n"
            "  \"computer_name\": \"Studio\",\n"
            "  \"port\": 0,\n"
            "  \"last_auto_port\": null,\n"
            "  \"autostart\": true,\n"
            "  \"bluetooth_enabled\": false,\n"
            "  \"bluetooth_approved_devices\": [],\n"
            "  \"ui_language\": null,\n"
            "  \"last_run_version\": null,\n"
            "  \"paired_devices\": []\n"
            "}");
}

TEST(ConfigTextTest, WritesEveryValueInTheExactForm) {
  // Each nested level adds two spaces: array items sit at four and device fields at six. The
  // platform is written in lower case, and the quotes and line feed in the name are escaped.
  EXPECT_EQ(to_text(sample()),
            "{\n"
            "  \"device_id\": \"0b0c6a52-6a1e-4f57-9a52-3d1f2a8f3c11\",\n"
            "  \"telemetry_installation_id\": \"e2b5d1f4-8f6c-4a9e-b1d2-7c3e5f9a0b21\",\n"
            "  \"telemetry_install_reported\": true,\n"
            "  \"computer_name\": \"Ana's \\\"Studio\\\"\\n\",\n"
            "  \"port\": 5000,\n"
            "  \"last_auto_port\": 51234,\n"
            "  \"autostart\": false,\n"
            "  \"bluetooth_enabled\": true,\n"
            "  \"bluetooth_approved_devices\": [\n"
            "    \"p1\",\n"
            "    \"p2\"\n"
            "  ],\n"
            "  \"ui_language\": \"fr\",\n"
            "  \"last_run_version\": \"1.2.0\",\n"
            "  \"paired_devices\": [\n"
            "    {\n"
            "      \"device_id\": \"p1\",\n"
            "      \"name\": \"Pixel\",\n"
            "      \"token_hash\": \"" + std::string(64, 'a') + "\",\n"
            "      \"paired_at\": 1700000000000,\n"
            "      \"last_seen\": null,\n"
            "      \"platform\": \"android\"\n"
            "    },\n"
            "    {\n"
            "      \"device_id\": \"p2\",\n"
            "      \"name\": \"iPhone\",\n"
            "      \"token_hash\": \"" + std::string(64, 'b') + "\",\n"
            "      \"paired_at\": 1700000000001,\n"
            "      \"last_seen\": 1700000000500,\n"
            "      \"platform\": null\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(ConfigTextTest, EscapesControlCharactersAndKeepsOtherTextAsUtf8) {
  Config config = sample();
  config.computer_name = "a\x01\tb\x7F \xC3\xA9 \xF0\x9F\x98\x80";
  const std::string text = to_text(config);
  EXPECT_NE(text.find("\"computer_name\": \"a\\u0001\\tb\x7F \xC3\xA9 \xF0\x9F\x98\x80\""), std::string::npos) << text;
}

TEST(ConfigTextTest, ReadsBackWhatItWrites) {
  FixedDefaults defaults;
  const auto back = parse_config(to_text(sample()), defaults.maker());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, sample());
  // With every key present, reading gives back an equal Config and never calls the defaults
  // function.
  EXPECT_EQ(defaults.made, 0);
}

// ---- The reading rules ----

TEST(ConfigReadTest, MissingKeysTakeTheirDefaults) {
  FixedDefaults defaults;
  const auto config = parse_config(R"({"port": 5000})", defaults.maker());
  ASSERT_TRUE(config) << config.error().to_string();
  // Many keys are missing, yet defaults are made once: one Config serves every missing key.
  EXPECT_EQ(defaults.made, 1);
  EXPECT_EQ(config->port, 5000);
  EXPECT_EQ(config->device_id, "default-device");
  EXPECT_EQ(config->telemetry_installation_id, "default-telemetry");
  EXPECT_EQ(config->computer_name, "Default Mac");
  EXPECT_TRUE(config->autostart);
  EXPECT_FALSE(config->bluetooth_enabled);
  EXPECT_EQ(config->last_auto_port, std::nullopt);
  EXPECT_TRUE(config->paired_devices.empty());
}

TEST(ConfigReadTest, TakesTheArrayFormWithDefaultsForMissingValuesAtItsEnd) {
  FixedDefaults defaults;
  // The array form gives fields by position in the written key order, here device_id through port.
  // The seven fields after them come from defaults.
  const auto config = parse_config(R"(["id", "tel", true, "Mac", 7000])", defaults.maker());
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->device_id, "id");
  EXPECT_EQ(config->computer_name, "Mac");
  EXPECT_EQ(config->port, 7000);
  EXPECT_TRUE(config->autostart);
  EXPECT_EQ(config->last_run_version, std::nullopt);

  // A device array needs its first four values. last_seen and platform may be left off the end,
  // while a six-element array sets both (9 and "ios").
  const auto devices = parse_config(R"({"paired_devices": [["p1", "Pixel", "h", 5], ["p2", "iPhone", "h", 6, 9, "ios"]]})",
                                    defaults.maker());
  ASSERT_TRUE(devices) << devices.error().to_string();
  ASSERT_EQ(devices->paired_devices.size(), 2u);
  EXPECT_EQ(devices->paired_devices[0].last_seen, std::nullopt);
  EXPECT_EQ(devices->paired_devices[0].platform, std::nullopt);
  EXPECT_EQ(devices->paired_devices[1].last_seen, 9u);
  EXPECT_EQ(devices->paired_devices[1].platform, DevicePlatform::Ios);
}

TEST(ConfigReadTest, ReadsOptionalValuesAsNullAndPlatforms) {
  FixedDefaults defaults;
  // For optional values, null and a missing key both give nothing; "android" maps to
  // DevicePlatform::Android.
  const auto config = parse_config(
      R"({"last_auto_port": null, "ui_language": null, "paired_devices": [
           {"device_id": "a", "name": "A", "token_hash": "h", "paired_at": 1},
           {"device_id": "b", "name": "B", "token_hash": "h", "paired_at": 2, "last_seen": null, "platform": null},
           {"device_id": "c", "name": "C", "token_hash": "h", "paired_at": 3, "platform": "android"}]})",
      defaults.maker());
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->last_auto_port, std::nullopt);
  EXPECT_EQ(config->paired_devices[0].last_seen, std::nullopt);
  EXPECT_EQ(config->paired_devices[0].platform, std::nullopt);
  EXPECT_EQ(config->paired_devices[1].platform, std::nullopt);
  EXPECT_EQ(config->paired_devices[2].platform, DevicePlatform::Android);
}

TEST(ConfigReadTest, RefusesFilesThatBreakTheRules) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A device object's first three fields without paired_at, reused as a prefix in the cases below.
  const std::string device = R"("device_id": "a", "name": "A", "token_hash": "h")";
  // Lines and columns count from 1, and a column points at the last character read when the error
  // is found. In {"port": 5000, "port": 5001} the second "port" spans columns 16 to 21, so 21 is
  // its closing quote. "Port" differs in case, so it is no known key and is skipped; the error
  // there is the out-of-range 70000 ending at column 28. Empty input gives column 0.
  const std::vector<Case> cases = {
      {R"({"port": 5000, "port": 5001})", "duplicate field `port` at line 1 column 21"},
      {R"({"Port": 5000, "port": 70000})", "invalid value: integer `70000`, expected u16 at line 1 column 28"},
      {R"({"port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 11"},
      {R"({"last_auto_port": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 24"},
      {R"({"port": "5000"})", "invalid type: string \"5000\", expected u16 at line 1 column 15"},
      {R"({"autostart": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 15"},
      {R"({"device_id": null})", "invalid type: null, expected a string at line 1 column 18"},
      {R"({"bluetooth_approved_devices": "p1"})",
       "invalid type: string \"p1\", expected a sequence at line 1 column 35"},
      {R"({"paired_devices": [{)" + device + R"(}]})", "missing field `paired_at` at line 1 column 70"},
      {R"({"paired_devices": [{"device_id": "a", "name": "A", "paired_at": 1}]})",
       "missing field `token_hash` at line 1 column 67"},
      {R"({"paired_devices": [{)" + device + R"(, "paired_at": 1, "platform": "web"}]})",
       "unknown variant `web`, expected `android` or `ios` at line 1 column 104"},
      {R"({"paired_devices": [{)" + device + R"(, "paired_at": 1, "name": "B"}]})",
       "duplicate field `name` at line 1 column 93"},
      {R"({"paired_devices": [["a", "A", "h"]]})",
       "invalid length 3, expected struct PairedDevice with 6 elements at line 1 column 35"},
      {R"({"paired_devices": ["a"]})", "invalid type: string \"a\", expected struct PairedDevice at line 1 column 23"},
      {R"({"paired_devices": {}})", "invalid type: map, expected a sequence at line 1 column 19"},
      {R"(5000)", "invalid type: integer `5000`, expected struct Config at line 1 column 4"},
      {R"("config")", "invalid type: string \"config\", expected struct Config at line 1 column 8"},
      {R"({"port": 5000} {})", "trailing characters at line 1 column 16"},
      {R"({"port": 5000,})", "trailing comma at line 1 column 15"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n  \"port\": 5000,\n  \"port\": 1\n}", "duplicate field `port` at line 3 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FixedDefaults defaults;
    const auto config = parse_config(c.text, defaults.maker());
    // Every case fails: no Config comes back from text that breaks a rule.
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().to_string(), c.error);
  }
}

// ---- Loading ----

class ConfigLoadTest : public ::testing::Test {
 protected:
  // Each test gets its own Sandbox. The scutil script ignores its arguments and prints "  Studio
  // ", which trimming turns into the computer name, while hostname always fails.
  Sandbox sandbox;
  Programs programs{.scutil = sandbox.program("scutil", "echo '  Studio  '"),
                    .hostname = sandbox.program("hostname", "exit 1")};
  // The fixture does not create the Corvalin folder; tests that need it write a file there first.
  std::filesystem::path path = sandbox.root() / "Corvalin" / "config.json";

  // Lists entries in the settings folder whose names start with "config.json.unreadable-", the
  // prefix a set-aside file gets. The folder must exist, or directory_iterator throws.
  std::vector<std::filesystem::path> set_aside_files() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
      if (entry.path().filename().string().starts_with("config.json.unreadable-")) found.push_back(entry.path());
    }
    return found;
  }
};

TEST_F(ConfigLoadTest, NoFileGivesFreshDefaultsThatSaveWithAllTwelveKeys) {
  const Config config = load_config(path, programs);
  EXPECT_TRUE(std::regex_match(config.device_id, uuid_form)) << config.device_id;
  EXPECT_TRUE(std::regex_match(config.telemetry_installation_id, uuid_form));
  // Both ids are new random UUIDs, drawn separately, so they differ.
  EXPECT_NE(config.device_id, config.telemetry_installation_id);
  EXPECT_EQ(config.computer_name, "Studio");
  EXPECT_EQ(config.port, 0);
  EXPECT_TRUE(config.autostart);
  EXPECT_FALSE(config.bluetooth_enabled);
  EXPECT_TRUE(config.paired_devices.empty());

  ASSERT_TRUE(config.save(path));
  const std::string text = Sandbox::read(path);
  EXPECT_EQ(keys_of(text), twelve_keys);
  EXPECT_EQ(text, to_text(config));
  // Saving writes exactly to_text's output: all twelve keys in order and no final line feed.
  EXPECT_NE(text.back(), '\n');
}

TEST_F(ConfigLoadTest, AFileWithOnlyThePortKeepsItAndFillsTheRest) {
  sandbox.write("Corvalin/config.json", R"({"port": 5000})");
  const Config config = load_config(path, programs);
  EXPECT_EQ(config.port, 5000);
  EXPECT_TRUE(std::regex_match(config.device_id, uuid_form));
  EXPECT_TRUE(std::regex_match(config.telemetry_installation_id, uuid_form));
  EXPECT_EQ(config.computer_name, "Studio");
  ASSERT_TRUE(config.save(path));
  EXPECT_EQ(keys_of(Sandbox::read(path)), twelve_keys);
}

TEST_F(ConfigLoadTest, ADeviceWithoutLastSeenAndPlatformIsWrittenBackWithNulls) {
  sandbox.write("Corvalin/config.json",
                R"({"paired_devices": [{"device_id": "p1", "name": "Pixel", "token_hash": "h", "paired_at": 5}]})");
  const Config config = load_config(path, programs);
  ASSERT_EQ(config.paired_devices.size(), 1u);
  EXPECT_EQ(config.paired_devices[0].last_seen, std::nullopt);
  EXPECT_EQ(config.paired_devices[0].platform, std::nullopt);
  ASSERT_TRUE(config.save(path));
  // A device read without last_seen and platform is saved with both as explicit nulls, at device
  // indent.
  EXPECT_NE(Sandbox::read(path).find("      \"paired_at\": 5,\n"
                                     "      \"last_seen\": null,\n"
                                     "      \"platform\": null\n"),
            std::string::npos);
}

// Unknown keys ("theme" at the top, "colour" in a device) are not errors. They are dropped when
// read, so the next save leaves them out.
TEST_F(ConfigLoadTest, UnknownKeysAtEitherLevelDisappearAtTheNextSave) {
  sandbox.write("Corvalin/config.json",
                R"({"theme": "dark", "paired_devices": [{"device_id": "p1", "name": "Pixel", "token_hash": "h",
                    "paired_at": 5, "colour": "red"}]})");
  const Config config = load_config(path, programs);
  ASSERT_TRUE(config.save(path));
  const std::string text = Sandbox::read(path);
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_EQ(text.find("colour"), std::string::npos);
  EXPECT_EQ(keys_of(text), twelve_keys);
}

TEST_F(ConfigLoadTest, AnUnusableFileIsSetAsideWithAWarningAndTheDefaultsServe) {
  struct Case {
    std::string content;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {R"({"port": 5000, "port": 1})", "duplicate field `port` at line 1 column 21"},
      {"{\"computer_name\": \"\xFF\"}", "stream did not contain valid UTF-8"},
      {R"({"paired_devices": [{"device_id": "a"}]})", "missing field `name` at line 1 column 38"},
      {"not json", "expected ident at line 1 column 2"},
      // A misplaced token hash is not repeated in the log.
      {R"({"port": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"})",
       "invalid type: a string, expected u16 at line 1 column 75"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The Sandbox is shared by all cases, so the folder is removed to start each case with no
    // set-aside file left from the one before.
    std::filesystem::remove_all(path.parent_path());
    sandbox.write("Corvalin/config.json", c.content);
    log::ScopedCapture capture;

    const Config config = load_config(path, programs);
    EXPECT_TRUE(std::regex_match(config.device_id, uuid_form));
    EXPECT_EQ(config.computer_name, "Studio");

    // The file is moved, not copied or deleted: nothing is left at path, and the single set-aside
    // file holds the original bytes.
    EXPECT_FALSE(std::filesystem::exists(path));
    const auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(Sandbox::read(aside[0]), c.content);
    // Exactly one warning is logged, under log_target, carrying the reason and the set-aside path
    // as fields.
    const auto warnings = capture->find(log::Level::Warn, "settings file unreadable; set aside, defaults used");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, log_target);
    EXPECT_EQ(warnings[0].field_text("reason"), c.reason);
    EXPECT_EQ(warnings[0].field_text("set_aside_as"), aside[0].string());

    ASSERT_TRUE(config.save(path));
    // A later save writes a new file at path and leaves the set-aside file alone, so only one
    // remains.
    EXPECT_EQ(set_aside_files().size(), 1u);
  }
}

TEST_F(ConfigLoadTest, AFolderInPlaceOfTheFileIsSetAsideToo) {
  // A directory at the file's own path is also moved aside, after which save can write a regular
  // file there.
  std::filesystem::create_directories(path);
  log::ScopedCapture capture;
  const Config config = load_config(path, programs);
  EXPECT_EQ(config.computer_name, "Studio");
  ASSERT_EQ(set_aside_files().size(), 1u);
  EXPECT_TRUE(config.save(path));
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST_F(ConfigLoadTest, ALinkInPlaceOfTheFileIsSetAsideNotFollowed) {
  const std::string elsewhere = R"({"paired_devices": [{"device_id": "a", "name": "x", "token_hash": "h", "paired_at": 1}]})";
  const auto target = sandbox.write("elsewhere.json", elsewhere);
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::create_symlink(target, path);
  log::ScopedCapture capture;
  // The link is renamed aside as a link. Its target is never read, so its paired device does not
  // appear, and the target's contents are left as they were.
  const Config config = load_config(path, programs);
  EXPECT_TRUE(config.paired_devices.empty());
  const auto aside = set_aside_files();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_symlink(aside[0]));
  EXPECT_EQ(Sandbox::read(target), elsewhere);
}

// ---- Helpers ----

TEST(ConfigHelpersTest, SetLastRunVersionTellsWhetherAnEarlierVersionRan) {
  struct Case {
    std::optional<std::string> before;
    std::string running;
    bool changed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "1.0", false},
      {"1.0", "1.0", false},
      {"1.0", "1.1", true},
      {"1.0", "1.0 ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running);
    Config config;
    config.last_run_version = c.before;
    EXPECT_EQ(set_last_run_version(config, c.running), c.changed);
    EXPECT_EQ(config.last_run_version, c.running);
  }
}

TEST(ConfigHelpersTest, UpsertRemovesEveryEntryOfTheIdAndAppendsTheNewOne) {
  Config config;
  config.paired_devices = {{.device_id = "x", .name = "old 1"},
                           {.device_id = "y", .name = "Y"},
                           {.device_id = "x", .name = "old 2"},
                           {.device_id = "z", .name = "Z"}};
  // Both old "x" entries go, "y" and "z" keep their order, and the new entry is appended last with
  // its token hash.
  upsert_paired_device(config, {.device_id = "x", .name = "new", .token_hash = "t"});
  ASSERT_EQ(config.paired_devices.size(), 3u);
  EXPECT_EQ(config.paired_devices[0].device_id, "y");
  EXPECT_EQ(config.paired_devices[1].device_id, "z");
  EXPECT_EQ(config.paired_devices[2].name, "new");
  EXPECT_EQ(config.paired_devices[2].token_hash, "t");
}

TEST(ConfigHelpersTest, TouchLastSeenSetsTheFirstMatchOnly) {
  std::vector<PairedDevice> devices = {{.device_id = "a"}, {.device_id = "b"}, {.device_id = "b"}};
  // Only the first entry with the id is updated. Matching is exact: "B" does not match "b", and an
  // unknown id changes nothing.
  touch_last_seen(devices, "b", 42);
  EXPECT_EQ(devices[0].last_seen, std::nullopt);
  EXPECT_EQ(devices[1].last_seen, 42u);
  EXPECT_EQ(devices[2].last_seen, std::nullopt);
  touch_last_seen(devices, "B", 43);
  touch_last_seen(devices, "missing", 44);
  EXPECT_EQ(devices[1].last_seen, 42u);
  EXPECT_EQ(devices[0].last_seen, std::nullopt);
}

TEST(ConfigHelpersTest, HashTokenIsLowerCaseSha256Hex) {
  // The output is 64 lower-case hex digits, compared with fixed expected values.
  EXPECT_EQ(hash_token(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ConfigHelpersTest, NowIsMillisecondsSinceTheEpochAndZeroBeforeIt) {
  using namespace std::chrono;
  // Any time before the epoch gives 0, even one microsecond before. Smaller units are dropped, not
  // rounded: 1 s plus 999999 µs gives 1999 ms.
  EXPECT_EQ(unix_ms(system_clock::time_point(seconds(-1))), 0u);
  EXPECT_EQ(unix_ms(system_clock::time_point(microseconds(-1))), 0u);
  EXPECT_EQ(unix_ms(system_clock::time_point(seconds(1) + microseconds(999'999))), 1999u);
  EXPECT_EQ(unix_ms(system_clock::time_point(milliseconds(1'700'000'000'123))), 1'700'000'000'123u);
  const std::uint64_t before = unix_ms(system_clock::now());
  // now_ms, read later, is expected to be at least an earlier unix_ms of system_clock::now().
  EXPECT_GE(now_ms(), before);
}

}  // namespace
}  // namespace corvalin::config
