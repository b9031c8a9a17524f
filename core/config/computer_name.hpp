#pragma once

// The computer's name as the system reports it, through small child programs.

#include <optional>
#include <string>
#include <vector>

namespace corvalin::config {

// Where the programs that name the computer lie. The defaults are the macOS paths; other systems
// and tests give stand-ins.
struct Programs {
  std::string scutil = "/usr/sbin/scutil";
  std::string hostname = "/bin/hostname";
};

// Runs the program with the arguments (no shell) and gives the first line of its output, trimmed
// of white space, when it ran successfully and that line is not empty. Blocks while it runs.
std::optional<std::string> run_command_first_line(const std::string& program, const std::vector<std::string>& args);

// "scutil --get ComputerName", else "hostname -s", else "My Mac". Never empty.
std::string detect_computer_name(const Programs& programs = {});

}  // namespace corvalin::config
