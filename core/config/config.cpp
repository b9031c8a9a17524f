#include "core/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

// A reading error may quote a string value of the file (`invalid type: string "...", expected
// u16`), which could be a device's token hash: the log keeps the error's form, not the value.
std::string without_quoted_values(const std::string& reason) {
  static const std::regex quoted_string(R"(string "(?:[^"\\]|\\.)*")");
  return std::regex_replace(reason, quoted_string, "a string");
}

// Moves an unusable settings file out of the way, so that the save of the defaults that follows
// loses nothing, and says so.
void set_aside(const PrivateFolder& folder, const std::filesystem::path& path, const std::string& reason) {
  const std::string name = path.filename().string();
  const std::string stamp = ".unreadable-" + std::to_string(now_ms());
  std::string aside;
  for (unsigned attempt = 0;; ++attempt) {
    aside = name + (attempt == 0 ? stamp : stamp + "-" + std::to_string(attempt));
    struct stat status {};
    if (::fstatat(folder.fd(), aside.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) break;
  }
  const auto aside_path = (path.parent_path() / aside).string();
  if (::renameat(folder.fd(), name.c_str(), folder.fd(), aside.c_str()) == 0) {
    log::warn(log_target, "settings file unreadable; set aside, defaults used",
              {{"path", path.string()}, {"set_aside_as", aside_path}, {"reason", reason}});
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
  // What another account could have put there (a phone of theirs as paired) is not read. The
  // folder is opened once; everything below goes through its descriptor, so it cannot be swapped.
  auto folder = PrivateFolder::open(path.parent_path(), SharedFolder::Tightened);
  if (!folder) {
    log::warn(log_target, "settings folder unusable; defaults used",
              {{"path", path.parent_path().string()}, {"reason", folder.error()}});
    return make_default();
  }
  const std::string name = path.filename().string();
  remove_stale_temporary_files(*folder, name);
  auto text = read_private_file(*folder, name);
  std::string reason;
  if (!text) {
    reason = text.error();
  } else if (!text->has_value()) {
    return make_default();
  } else if (!support::is_valid_utf8(**text)) {
    reason = "stream did not contain valid UTF-8";
  } else {
    auto config = parse_config(**text, make_default);
    if (config) return std::move(*config);
    reason = config.error().to_string();
  }
  set_aside(*folder, path, without_quoted_values(reason));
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
