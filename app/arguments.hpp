#pragma once

// The program's command line: what to do, read from the words after the program's name. Every
// refused argument comes back as a text that says what was wrong with it.
//
// FILE is the simulated Mac's world file (app/simulated_mac.hpp says where it is by default).
//
//   corvalin [--world FILE]                      show the world, the volume and the media sessions
//   corvalin [--world FILE] serve [--control-socket PATH]
//                                                run the agent headless: serve phones until SIGINT
//                                                or SIGTERM (the control door, in debug and asan
//                                                builds, at PATH or $CORVALIN_CONTROL_SOCKET)
//   corvalin [--world FILE] volume LEVEL         set the output volume (0 to 1), then show it
//   corvalin [--world FILE] mute on|off          mute or unmute the output, then show it
//   corvalin [--world FILE] command SESSION ACTION [ARGUMENT]
//                                                send a playback command to a session, then show
//                                                the sessions (ACTION: play pause stop toggle next
//                                                previous seek MS skip MS shuffle on|off
//                                                repeat off|one|all)

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/media/model.hpp"
#include "support/result.hpp"

namespace corvalin::app {

inline constexpr std::string_view usage_text =
    "usage: corvalin [--world FILE] [serve [--control-socket PATH] | volume LEVEL | mute on|off |\n"
    "                command SESSION ACTION [ARGUMENT]]";

struct ShowWorld {};
struct ShowUsage {};  // --help
struct SetVolume {
  float level = 0;  // from 0 to 1
};
struct SetMute {
  bool muted = false;
};
struct Serve {
  std::optional<std::filesystem::path> control_socket;  // --control-socket
};
struct SendCommand {
  std::string session_id;
  media::MediaCommand command;
};

struct Arguments {
  std::optional<std::filesystem::path> world;  // --world; otherwise the program's default world
  std::variant<ShowWorld, ShowUsage, SetVolume, SetMute, SendCommand, Serve> action;
};

// The words after the program's name; an error text such as
// "volume must be a decimal number from 0 to 1, got `nan`".
[[nodiscard]] Result<Arguments, std::string> parse_arguments(std::span<const std::string> words);

// A finite number written in the usual decimal form: an optional sign, digits with an optional
// fraction ("0.5", ".5", "1."), and an optional exponent ("5e-1"). Not "nan", "inf", hexadecimal
// or white space; nothing for a value beyond the range of a double.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace corvalin::app
