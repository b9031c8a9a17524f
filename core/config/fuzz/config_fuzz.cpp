// libFuzzer target for the settings file reader: any bytes must give a record or an error, and a
// record read must write back to a text that reads back as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config/config.hpp"

namespace {

corvalin::config::Config fixed_defaults() {
  corvalin::config::Config config;
  config.device_id = "fuzz-device";
  config.telemetry_installation_id = "fuzz-telemetry";
  config.computer_name = "Fuzz Mac";
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = corvalin::config::parse_config(text, fixed_defaults);
  if (!config) {
    if (config.error().message.empty()) std::abort();
    return 0;
  }
  const auto again = corvalin::config::parse_config(corvalin::config::to_text(*config), fixed_defaults);
  if (!again || !(*again == *config)) std::abort();
  return 0;
}
