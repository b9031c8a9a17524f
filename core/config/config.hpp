#pragma once

// The settings file config.json: the record Config with its paired phones, its exact JSON form,
// the reading rules, the atomic save, and the small helpers that fill and change the record.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/computer_name.hpp"
#include "support/json_error.hpp"
#include "support/json_record.hpp"
#include "support/result.hpp"

namespace corvalin::config {

// The log target of this module.
inline constexpr std::string_view log_target = "corvalin_core::config";

// The phone's platform, written "android" and "ios" (the same words as on the wire).
enum class DevicePlatform { Android, Ios };

struct PairedDevice {
  std::string device_id;               // the phone's own identifier, as it presented it
  std::string name;                    // its display name
  std::string token_hash;              // hash_token of the token issued to it
  std::uint64_t paired_at = 0;         // ms since the Unix epoch of the approval
  std::optional<std::uint64_t> last_seen;  // ms since the Unix epoch of the last token login
  std::optional<DevicePlatform> platform;

  bool operator==(const PairedDevice&) const = default;
};

struct Config {
  std::string device_id;
  std::string telemetry_installation_id;
  bool telemetry_install_reported = false;
  std::string computer_name;
  std::uint16_t port = 0;  // 0: automatic selection
  std::optional<std::uint16_t> last_auto_port;
  bool autostart = true;
  bool bluetooth_enabled = false;
  std::vector<std::string> bluetooth_approved_devices;
  std::optional<std::string> ui_language;
  std::optional<std::string> last_run_version;
  std::vector<PairedDevice> paired_devices;  // in the order they were (last) paired

  // The default record (`default` itself is a keyword): two fresh UUIDs from the secure random
  // source (first device_id, then telemetry_installation_id) and the detected computer name.
  static Config defaults(const Programs& programs = {});

  // Writes the record to `path` in its exact form: the folders above it are created (0700), then
  // the text goes to a new file beside it (0600), which is flushed to disk and renamed over
  // `path` (a link there is replaced, not followed), so that an interrupted save leaves the old file
  // or the new one, never a part. The error is the file system's ("Permission denied (os error
  // 13)"), or the folder's ("the folder is a symbolic link", "the folder belongs to another user").
  [[nodiscard]] Result<void, std::string> save(const std::filesystem::path& path) const;

  bool operator==(const Config&) const = default;
};

// The exact form of config.json: pretty-printed with two spaces per level, the twelve keys in
// order, absent values as null, empty lists as [], no line feed at the end.
std::string to_text(const Config& config);

// Reads config.json's text by the reading rules. A missing key takes its value from one default
// record made by `make_default`, which is called only when a key is missing.
[[nodiscard]] Result<Config, support::json::ReadError> parse_config(std::string_view text,
                                                                    const std::function<Config()>& make_default);

// Loads the settings file at start-up; never fails. The settings folder is made private first
// (PrivateFolder); a link in its place, one that cannot be made private or that belongs to
// another user is not read: a WARN, and the defaults serve. The folder is used through the one
// descriptor opened then. What interrupted saves left in it goes (remove_stale_temporary_files). A
// missing file gives Config::defaults. A file that cannot be read (a link, anything but a regular
// file of the user among the reasons) or parsed is set aside as
// "config.json.unreadable-<ms>" with a WARN naming the reason, and the defaults serve; the caller
// saves the record it gets.
Config load_config(const std::filesystem::path& path, const Programs& programs = {});

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();
std::uint64_t unix_ms(std::chrono::system_clock::time_point time);

// Sets last_seen of the first entry whose device_id is `device_id`; nothing when none is. The
// caller saves.
void touch_last_seen(std::vector<PairedDevice>& devices, std::string_view device_id, std::uint64_t time_ms);

// SHA-256 of the token's bytes as 64 lower-case hexadecimal digits.
std::string hash_token(std::string_view token);

// Stores `version` as last_run_version; true only when a previous value existed and differed.
bool set_last_run_version(Config& config, std::string_view version);

// Removes every entry with the new device's id (the others keep their order) and appends it.
void upsert_paired_device(Config& config, PairedDevice device);

// ---- JSON descriptions ----

constexpr auto json_enum(support::json::Of<DevicePlatform>) {
  return support::json::enumeration<DevicePlatform>(
      "enum DevicePlatform", {{"android", DevicePlatform::Android}, {"ios", DevicePlatform::Ios}});
}

constexpr auto json_record(support::json::Of<PairedDevice>) {
  using support::json::field;
  constexpr auto defaulted = support::json::Presence::Defaulted;
  return support::json::record<PairedDevice>(
      "struct PairedDevice", field("device_id", &PairedDevice::device_id), field("name", &PairedDevice::name),
      field("token_hash", &PairedDevice::token_hash), field("paired_at", &PairedDevice::paired_at),
      field("last_seen", &PairedDevice::last_seen, defaulted), field("platform", &PairedDevice::platform, defaulted));
}

constexpr auto json_record(support::json::Of<Config>) {
  using support::json::field;
  constexpr auto defaulted = support::json::Presence::Defaulted;
  return support::json::record<Config>(
      "struct Config", field("device_id", &Config::device_id, defaulted),
      field("telemetry_installation_id", &Config::telemetry_installation_id, defaulted),
      field("telemetry_install_reported", &Config::telemetry_install_reported, defaulted),
      field("computer_name", &Config::computer_name, defaulted), field("port", &Config::port, defaulted),
      field("last_auto_port", &Config::last_auto_port, defaulted), field("autostart", &Config::autostart, defaulted),
      field("bluetooth_enabled", &Config::bluetooth_enabled, defaulted),
      field("bluetooth_approved_devices", &Config::bluetooth_approved_devices, defaulted),
      field("ui_language", &Config::ui_language, defaulted),
      field("last_run_version", &Config::last_run_version, defaulted),
      field("paired_devices", &Config::paired_devices, defaulted));
}

}  // namespace corvalin::config
