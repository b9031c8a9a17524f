#include "platform/sim/state_folder.hpp"

#include <stdlib.h>

#include <fstream>
#include <span>

#include "support/check.hpp"
#include "support/ids.hpp"

namespace corvalin::platform::sim {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::filesystem::path make_private_folder(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  CORVALIN_CHECK(::mkdtemp(pattern.data()) != nullptr, "no folder for a simulated facility's state");
  return pattern;
}

void replace_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path temporary = path;
  temporary += ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    CORVALIN_CHECK(out.good(), "a simulated facility's state cannot be written");
  }
  std::filesystem::rename(temporary, path);
}

nlohmann::json answer_record(const ScriptedAnswer& answer) {
  return nlohmann::json{{"stdout_base64", support::base64_encode(as_bytes(answer.stdout_text))},
                        {"stderr_base64", support::base64_encode(as_bytes(answer.stderr_text))},
                        {"exit", answer.exit_code}};
}

}  // namespace corvalin::platform::sim
