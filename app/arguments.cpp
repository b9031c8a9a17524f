/*
 * Turns the words after the program's name into an Arguments value. Options are taken out wherever
 * they appear, the words left over form a command whose first word picks the action, and each verb
 * checks its own argument count and values. Media actions for `command` go through their own
 * parser, and `volume` levels through a strict shape check before std::from_chars. Each refusal is
 * a text that names the offending word, built with the backquote and "got" helpers.
 */
#include "app/arguments.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <vector>

namespace corvalin::app {

namespace {

using media::MediaCommand;

// ASCII digits only, whatever the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns the index just past the run of digits that starts at `at`, or `at` itself when there are
// none: ("12e", 0) gives 2.
std::size_t digits(std::string_view text, std::size_t at) {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

std::string backquoted(std::string_view word) { return "`" + std::string(word) + "`"; }

// ", got `WORD`" for the word at `index`, or ", got nothing" past the end.
std::string got(std::span<const std::string> words, std::size_t index) {
  return index < words.size() ? ", got " + backquoted(words[index]) : std::string(", got nothing");
}

// A whole number in decimal digits, with a minus sign where the type allows one.
template <class Integer>
std::optional<Integer> parse_whole(std::string_view text) {
  // from_chars must use up the whole text. "12x" stops at the x and is refused, and a leading "+",
  // a minus sign for an unsigned type ("-1") or a value too large for the type is also refused.
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<MediaCommand, std::string> parse_media_command(std::span<const std::string> words) {
  // The caller always passes at least one word (the `command` verb needs three words before it
  // calls this), so words[0] exists.
  const std::string& action = words[0];
  const std::optional<std::string_view> argument =
      words.size() > 1 ? std::optional<std::string_view>(words[1]) : std::nullopt;
  // An action takes at most one argument; the first word beyond that is the one named in the
  // refusal.
  if (words.size() > 2) return make_unexpected("unexpected argument " + backquoted(words[2]));

  using Plain = std::pair<std::string_view, MediaCommand>;
  // Actions that take no argument, matched by name; a match that also has an argument is refused.
  const Plain plain[] = {{"play", MediaCommand::Play{}}, {"pause", MediaCommand::Pause{}},
                         {"stop", MediaCommand::Stop{}}, {"toggle", MediaCommand::Toggle{}},
                         {"next", MediaCommand::Next{}}, {"previous", MediaCommand::Previous{}}};
  for (const auto& [name, command] : plain) {
    if (action != name) continue;
    if (argument) return make_unexpected(action + " takes no argument, got " + backquoted(*argument));
    return command;
  }
  if (action == "seek") {
    // Parsed as unsigned, so "-5" fails and gets the refusal, which reports the word or "got
    // nothing" when the argument is missing.
    std::optional<std::uint64_t> ms = argument ? parse_whole<std::uint64_t>(*argument) : std::nullopt;
    if (!ms) return make_unexpected("seek needs a position in milliseconds (a whole number from 0)" + got(words, 1));
    return MediaCommand::Seek{*ms};
  }
  if (action == "skip") {
    // Parsed as signed: "-5000" goes back 5000 ms.
    std::optional<std::int64_t> ms = argument ? parse_whole<std::int64_t>(*argument) : std::nullopt;
    if (!ms) return make_unexpected("skip needs milliseconds (a whole number, negative to go back)" + got(words, 1));
    return MediaCommand::Skip{*ms};
  }
  if (action == "shuffle") {
    // An empty optional compares unequal to both words, so a missing argument is refused here as
    // well.
    if (argument != "on" && argument != "off") return make_unexpected("shuffle must be `on` or `off`" + got(words, 1));
    return MediaCommand::SetShuffle{argument == "on"};
  }
  if (action == "repeat") {
    // A missing argument matches none of the three modes and falls through to the refusal.
    if (argument == "off") return MediaCommand::SetRepeat{media::RepeatMode::Off};
    if (argument == "one") return MediaCommand::SetRepeat{media::RepeatMode::One};
    if (argument == "all") return MediaCommand::SetRepeat{media::RepeatMode::All};
    return make_unexpected("repeat must be `off`, `one` or `all`" + got(words, 1));
  }
  return make_unexpected("unknown action " + backquoted(action) +
                         ", expected play, pause, stop, toggle, next, previous, seek, skip, shuffle or repeat");
}

}  // namespace

// Checks the shape by hand before converting, because from_chars by itself would also accept forms
// such as "nan" and "inf".
std::optional<double> parse_decimal(std::string_view text) {
  std::string_view number = text;
  // Only one sign is skipped for the shape check: in "+-1" the next character is not a digit, so
  // it is refused.
  if (number.starts_with('+') || number.starts_with('-')) number.remove_prefix(1);
  std::size_t at = digits(number, 0);
  // The mantissa counts digits on both sides of the point, so ".5" and "1." pass while "." alone
  // has none and is refused.
  std::size_t mantissa_digits = at;
  if (at < number.size() && number[at] == '.') {
    const std::size_t fraction_end = digits(number, at + 1);
    mantissa_digits += fraction_end - (at + 1);
    at = fraction_end;
  }
  if (mantissa_digits == 0) return std::nullopt;
  // An exponent needs at least one digit after its optional sign: "5e" and "5e+" are refused.
  if (at < number.size() && (number[at] == 'e' || number[at] == 'E')) {
    std::size_t exponent = at + 1;
    if (exponent < number.size() && (number[exponent] == '+' || number[exponent] == '-')) ++exponent;
    at = digits(number, exponent);
    if (at == exponent) return std::nullopt;
  }
  // Anything left over, such as white space or a second point, refuses the whole text.
  if (at != number.size()) return std::nullopt;

  // from_chars takes no plus sign; a minus sign it reads itself.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value beyond the range of a double ("1e999") gives an error from from_chars; isfinite also
  // guards the converted result.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// --world and --control-socket each take the next word, --help ends parsing at once, and every
// other word joins `command` in order.
Result<Arguments, std::string> parse_arguments(std::span<const std::string> words) {
  Arguments arguments;
  std::vector<std::string> command;
  std::optional<std::filesystem::path> control_socket;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--world") {
      // The next word is taken as it is, even when empty; a repeated --world replaces the earlier
      // one.
      if (i + 1 == words.size()) return make_unexpected(std::string("--world needs a file"));
      arguments.world = words[++i];
    } else if (words[i] == "--control-socket") {
      // Unlike --world, an empty path is refused here.
      if (i + 1 == words.size() || words[i + 1].empty())
        return make_unexpected(std::string("--control-socket needs a path"));
      control_socket = words[++i];
    } else if (words[i] == "--help" || words[i] == "-h") {
      // Words after --help are never checked, so "--help bogus" still shows the usage.
      arguments.action = ShowUsage{};
      return arguments;
    } else {
      command.push_back(words[i]);
    }
  }
  // serve counts only as the first command word.
  const bool serving = !command.empty() && command[0] == "serve";
  // The socket flag is refused with any other command, and also when there is no command at all.
  if (control_socket && !serving) return make_unexpected(std::string("--control-socket goes with serve"));
  // With no command words the action keeps its default, the variant's first alternative,
  // ShowWorld.
  if (command.empty()) return arguments;

  const std::string& verb = command[0];
  // extra(n) names the first word past the n words a verb accepts: extra(2) for "volume 0.5 x"
  // reports `x`.
  const auto extra = [&](std::size_t expected) -> std::optional<std::string> {
    if (command.size() <= expected) return std::nullopt;
    return "unexpected argument " + backquoted(command[expected]);
  };
  if (serving) {
    if (auto error = extra(1)) return make_unexpected(std::move(*error));
    arguments.action = Serve{std::move(control_socket)};
    return arguments;
  }
  if (verb == "volume") {
    if (auto error = extra(2)) return make_unexpected(std::move(*error));
    // A missing level becomes nothing and gets the same refusal, with "got nothing" at the end.
    const std::optional<double> level = command.size() > 1 ? parse_decimal(command[1]) : std::nullopt;
    // The range is checked before narrowing to float: "1.5" and "-0.1" are refused, while "0" and
    // "1" pass.
    if (!level || *level < 0.0 || *level > 1.0) {
      return make_unexpected("volume must be a decimal number from 0 to 1" + got(command, 1));
    }
    arguments.action = SetVolume{static_cast<float>(*level)};
    return arguments;
  }
  if (verb == "mute") {
    if (auto error = extra(2)) return make_unexpected(std::move(*error));
    if (command.size() < 2 || (command[1] != "on" && command[1] != "off")) {
      return make_unexpected("mute must be `on` or `off`" + got(command, 1));
    }
    arguments.action = SetMute{command[1] == "on"};
    return arguments;
  }
  if (verb == "command") {
    // A session and an action are both required; the session word itself is not checked.
    if (command.size() < 3) return make_unexpected(std::string("command needs a session and an action"));
    // Everything after the session goes to the media parser, which allows one argument at most.
    auto media_command = parse_media_command(std::span<const std::string>(command).subspan(2));
    if (!media_command) return make_unexpected(std::move(media_command.error()));
    arguments.action = SendCommand{command[1], std::move(*media_command)};
    return arguments;
  }
  // Any other first word is refused, and the text lists the verbs that are known.
  return make_unexpected("unknown command " + backquoted(verb) + ", expected serve, volume, mute or command");
}

}  // namespace corvalin::app
