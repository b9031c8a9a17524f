// Feeds arbitrary bytes to the media adapter's stream-line parser, line by line, as one stream
// process would deliver them, and checks what a stored payload must always be.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/media/macos/stream_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  corvalin::media::macos::StreamPayload payload;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

    if (auto report = corvalin::media::macos::parse_stream_line(line); report && !report->payload.is_object()) {
      std::abort();
    }
    const nlohmann::json* stored = payload.accept(line);
    if (stored != nullptr && (!stored->is_object() || stored != &payload.stored())) std::abort();
    if (!payload.stored().is_object()) std::abort();
    // A stored payload always serialises: it came from valid JSON text.
    (void)payload.stored().dump();
  }
  return 0;
}
