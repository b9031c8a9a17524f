#include "app/arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin::app {
namespace {

using media::MediaCommand;

TEST(ParseDecimal, TakesOnlyFiniteNumbersInTheUsualDecimalForm) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  const std::vector<Case> cases = {
      {"0", 0.0},       {"1", 1.0},       {"0.25", 0.25},   {".5", 0.5},     {"1.", 1.0},
      {"+0.5", 0.5},    {"-0.5", -0.5},   {"5e-1", 0.5},    {"2.5E+1", 25.0}, {"007", 7.0},
      {"nan", {}},      {"NaN", {}},      {"inf", {}},      {"-inf", {}},    {"infinity", {}},
      {"1e400", {}},    {"-1e400", {}},   {"0x1p-1", {}},   {"0x.8", {}},    {"", {}},
      {".", {}},        {"+", {}},        {"1e", {}},       {"1e+", {}},     {"e5", {}},
      {" 0.5", {}},     {"0.5 ", {}},     {"0,5", {}},      {"++1", {}},     {"1.2.3", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal(c.text), c.value);
  }
}

TEST(ParseArguments, ReadsWhatToDo) {
  const auto parse = [](std::vector<std::string> words) { return parse_arguments(words); };

  const auto shown = parse({});
  ASSERT_TRUE(shown);
  EXPECT_TRUE(std::holds_alternative<ShowWorld>(shown->action));
  EXPECT_EQ(shown->world, std::nullopt);

  const auto volume = parse({"volume", "0.25", "--world", "w.json"});
  ASSERT_TRUE(volume) << volume.error();
  EXPECT_EQ(std::get<SetVolume>(volume->action).level, 0.25F);
  EXPECT_EQ(volume->world, std::filesystem::path("w.json"));

  const auto mute = parse({"--world", "w.json", "mute", "on"});
  ASSERT_TRUE(mute) << mute.error();
  EXPECT_TRUE(std::get<SetMute>(mute->action).muted);

  struct Case {
    std::vector<std::string> words;
    MediaCommand command;
  };
  const std::vector<Case> commands = {
      {{"command", "s", "play"}, MediaCommand::Play{}},
      {{"command", "s", "previous"}, MediaCommand::Previous{}},
      {{"command", "s", "seek", "18446744073709551615"}, MediaCommand::Seek{18446744073709551615ULL}},
      {{"command", "s", "skip", "-5000"}, MediaCommand::Skip{-5000}},
      {{"command", "s", "shuffle", "off"}, MediaCommand::SetShuffle{false}},
      {{"command", "s", "repeat", "one"}, MediaCommand::SetRepeat{media::RepeatMode::One}},
  };
  for (const Case& c : commands) {
    SCOPED_TRACE(c.words[2]);
    const auto read = parse(c.words);
    ASSERT_TRUE(read) << read.error();
    const auto& send = std::get<SendCommand>(read->action);
    EXPECT_EQ(send.session_id, "s");
    EXPECT_EQ(send.command, c.command);
  }
  EXPECT_TRUE(std::holds_alternative<ShowUsage>(parse({"volume", "x", "--help"})->action));

  const auto serve = parse({"serve", "--control-socket", "/tmp/door/socket"});
  ASSERT_TRUE(serve) << serve.error();
  EXPECT_EQ(std::get<Serve>(serve->action).control_socket, "/tmp/door/socket");
  const auto serve_shut = parse({"--world", "w.json", "serve"});
  ASSERT_TRUE(serve_shut) << serve_shut.error();
  EXPECT_EQ(std::get<Serve>(serve_shut->action).control_socket, std::nullopt);
}

TEST(ParseArguments, EveryRefusedArgumentSaysWhatWasWrong) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::string level = "volume must be a decimal number from 0 to 1, got ";
  const std::vector<Case> cases = {
      {{"volume", "nan"}, level + "`nan`"},
      {{"volume", "inf"}, level + "`inf`"},
      {{"volume", "1e400"}, level + "`1e400`"},
      {{"volume", "0x1p-1"}, level + "`0x1p-1`"},
      {{"volume", "1.5"}, level + "`1.5`"},
      {{"volume", "-0.1"}, level + "`-0.1`"},
      {{"volume"}, level + "nothing"},
      {{"volume", "0.5", "0.6"}, "unexpected argument `0.6`"},
      {{"mute", "yes"}, "mute must be `on` or `off`, got `yes`"},
      {{"mute"}, "mute must be `on` or `off`, got nothing"},
      {{"--world"}, "--world needs a file"},
      {{"louder"}, "unknown command `louder`, expected serve, volume, mute or command"},
      {{"serve", "now"}, "unexpected argument `now`"},
      {{"serve", "--control-socket"}, "--control-socket needs a path"},
      {{"--control-socket", "/tmp/d/s", "volume", "0.5"}, "--control-socket goes with serve"},
      {{"command", "s"}, "command needs a session and an action"},
      {{"command", "s", "jump"},
       "unknown action `jump`, expected play, pause, stop, toggle, next, previous, seek, skip, shuffle or repeat"},
      {{"command", "s", "play", "now"}, "play takes no argument, got `now`"},
      {{"command", "s", "seek", "-1"}, "seek needs a position in milliseconds (a whole number from 0), got `-1`"},
      {{"command", "s", "seek", "1.5"}, "seek needs a position in milliseconds (a whole number from 0), got `1.5`"},
      {{"command", "s", "seek"}, "seek needs a position in milliseconds (a whole number from 0), got nothing"},
      {{"command", "s", "skip", "9223372036854775808"},
       "skip needs milliseconds (a whole number, negative to go back), got `9223372036854775808`"},
      {{"command", "s", "skip", " 5"}, "skip needs milliseconds (a whole number, negative to go back), got ` 5`"},
      {{"command", "s", "shuffle", "1"}, "shuffle must be `on` or `off`, got `1`"},
      {{"command", "s", "repeat", "two"}, "repeat must be `off`, `one` or `all`, got `two`"},
      {{"command", "s", "repeat", "all", "x"}, "unexpected argument `x`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto read = parse_arguments(c.words);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace corvalin::app
