#pragma once

// The private folder through which a simulated facility feeds its stand-in program (the media
// adapter, osascript): the stand-in reads the files the simulation writes there.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvalin::platform::sim {

// What a stand-in prints and how it ends, when a test scripts it.
struct ScriptedAnswer {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;
};

// A new folder only this user can enter, under the temporary folder, named
// `prefix`-<process id>-XXXXXX. Before it is made, the folders of that prefix which ended processes
// of this user left there go, as do those this process left before it replaced its program (same
// process id, made by no code now running).
std::filesystem::path make_private_folder(std::string_view prefix);

// Removes a folder make_private_folder made, with everything in it.
void remove_private_folder(const std::filesystem::path& folder);

// Removes every folder make_private_folder made in this process that is still there: for a
// program that ends without taking its simulated facilities apart.
void remove_private_folders();

// Replaces the file at once: a stand-in reading it sees the old content or the new, never a part.
void replace_file(const std::filesystem::path& path, std::string_view text);

// A scripted answer as the stand-ins read it (outputs in base64, so they may hold any bytes).
nlohmann::json answer_record(const ScriptedAnswer& answer);

}  // namespace corvalin::platform::sim
