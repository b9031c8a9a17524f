#include "core/config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <utility>

#include "core/config/atomic_file.hpp"
#include "core/config/private_folder.hpp"
#include "support/ids.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace corvalin::config {

namespace {

// The whole file as text; nothing when there is no file; the reason when it cannot be read.
Result<std::optional<std::string>, std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return make_unexpected(support::os_error_text(errno));
  }
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      const std::string error = support::os_error_text(errno);
      ::close(fd);
      return make_unexpected(error);
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  if (!support::is_valid_utf8(text)) return make_unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(text));
}

// A reading error may quote a string value of the file (`invalid type: string "...", expected
// u16`), which could be a device's token hash: the log keeps the error's form, not the value.
std::string without_quoted_values(const std::string& reason) {
  static const std::regex quoted_string(R"(string "(?:[^"\\]|\\.)*")");
  return std::regex_replace(reason, quoted_string, "a string");
}

// Moves an unusable settings file out of the way, so that the save of the defaults that follows
// loses nothing, and says so.
void set_aside(const std::filesystem::path& path, const std::string& reason) {
  const std::string stamp = ".unreadable-" + std::to_string(now_ms());
  std::filesystem::path aside;
  for (unsigned attempt = 0;; ++attempt) {
    aside = path;
    aside += attempt == 0 ? stamp : stamp + "-" + std::to_string(attempt);
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(aside, error))) break;
  }
  if (::rename(path.c_str(), aside.c_str()) == 0) {
    log::warn(log_target, "settings file unreadable; set aside, defaults used",
              {{"path", path.string()}, {"set_aside_as", aside.string()}, {"reason", reason}});
  } else {
    log::warn(log_target, "settings file unreadable and could not be set aside; defaults used",
              {{"path", path.string()}, {"reason", reason}, {"error", support::os_error_text(errno)}});
  }
}

}  // namespace

Config Config::defaults(const Programs& programs) {
  Config config;
  config.device_id = support::uuid_v4();
  config.telemetry_installation_id = support::uuid_v4();
  config.computer_name = detect_computer_name(programs);
  return config;
}

Result<void, std::string> Config::save(const std::filesystem::path& path) const {
  return replace_file(path, to_text(*this));
}

std::string to_text(const Config& config) {
  // Texts that are not UTF-8 cannot come from JSON; should one come another way, it is written
  // with replacement characters rather than failing the save.
  return support::json::to_json(config).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Config, support::json::ReadError> parse_config(std::string_view text,
                                                      const std::function<Config()>& make_default) {
  return support::json::read<Config>(text, make_default);
}

Config load_config(const std::filesystem::path& path, const Programs& programs) {
  const auto make_default = [&programs] { return Config::defaults(programs); };
  if (path.has_parent_path()) {
    // What another account could have put there (a phone of theirs as paired) is not read.
    auto folder = PrivateFolder::open(path.parent_path(), SharedFolder::Tightened);
    if (!folder) {
      log::warn(log_target, "settings folder unusable; defaults used",
                {{"path", path.parent_path().string()}, {"reason", folder.error()}});
      return make_default();
    }
  }
  remove_stale_temporary_files(path);
  auto text = read_file(path);
  std::string reason;
  if (!text) {
    reason = text.error();
  } else if (!text->has_value()) {
    return make_default();
  } else {
    auto config = parse_config(**text, make_default);
    if (config) return std::move(*config);
    reason = config.error().to_string();
  }
  set_aside(path, without_quoted_values(reason));
  return make_default();
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::uint64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }

void touch_last_seen(std::vector<PairedDevice>& devices, std::string_view device_id, std::uint64_t time_ms) {
  for (PairedDevice& device : devices) {
    if (device.device_id == device_id) {
      device.last_seen = time_ms;
      return;
    }
  }
}

std::string hash_token(std::string_view token) { return support::sha256_hex(token); }

bool set_last_run_version(Config& config, std::string_view version) {
  const bool changed = config.last_run_version.has_value() && *config.last_run_version != version;
  config.last_run_version = std::string(version);
  return changed;
}

void upsert_paired_device(Config& config, PairedDevice device) {
  std::erase_if(config.paired_devices,
                [&device](const PairedDevice& entry) { return entry.device_id == device.device_id; });
  config.paired_devices.push_back(std::move(device));
}

}  // namespace corvalin::config
