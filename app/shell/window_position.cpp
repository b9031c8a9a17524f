/*
 * Keeps each labelled window's last position in memory: read once from a JSON file when
 * constructed, then written back by replacing the whole file. Moves update the map and set a
 * changed flag; save writes only while that flag is set.
 */
#include "app/shell/window_position.hpp"

#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/config/atomic_file.hpp"

namespace corvalin::shell {

namespace {

constexpr std::size_t longest_state_file = 64 * 1024;

// Yields the key's value only when it is an integer that fits in an int; an x of 3000000000, for
// example, drops the whole record.
std::optional<int> coordinate(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  const auto value = it->get<std::int64_t>();
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

WindowPositionStore::WindowPositionStore(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  // Reading one byte past the limit lets a longer file show up as 65537 bytes, and that file is
  // ignored as a whole.
  std::string text(longest_state_file + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > longest_state_file) return;
  // With exceptions off, malformed text parses to a discarded value, which is not an object, so
  // the file gives no positions.
  const auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return;
  for (const auto& [label, record] : document.items()) {
    if (!record.is_object()) continue;
    const auto x = coordinate(record, "x");
    const auto y = coordinate(record, "y");
    if (x && y) positions_[label] = WindowPosition{*x, *y};
  }
}

std::optional<WindowPosition> WindowPositionStore::position(std::string_view label) const {
  const auto it = positions_.find(label);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

void WindowPositionStore::moved(std::string_view label, WindowPosition position) {
  auto [it, inserted] = positions_.try_emplace(std::string(label), position);
  // A move to the position already stored leaves changed_ unset, so save has nothing new to write.
  if (!inserted && it->second == position) return;
  it->second = position;
  changed_ = true;
}

Result<void, std::string> WindowPositionStore::save() {
  if (!changed_) return {};
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const auto& [label, position] : positions_) document[label] = {{"x", position.x}, {"y", position.y}};
  auto written = config::replace_file(file_, document.dump());
  // After a failed write changed_ stays set, so the next save tries again.
  if (written) changed_ = false;
  return written;
}

}  // namespace corvalin::shell
