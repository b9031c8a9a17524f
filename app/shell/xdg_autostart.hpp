#pragma once

// The XDG autostart entry that stands for the login item on Linux:
// $XDG_CONFIG_HOME/autostart/Corvalin.desktop (~/.config when XDG_CONFIG_HOME is unset, empty or
// not absolute), a desktop entry of Type=Application that runs the program without arguments.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/login_item.hpp"
#include "support/result.hpp"

namespace corvalin::shell {

// The entry's path for these variables' values; none without a home folder.
std::optional<std::filesystem::path> autostart_entry_path(const std::optional<std::string>& home,
                                                          const std::optional<std::string>& xdg_config_home);

// The entry's text: "[Desktop Entry]", Type, Name and Exec, the program quoted as one argument
// by the Desktop Entry rules (inside double quotes '"', '`', '$' and '\' take a backslash and '%'
// is doubled; then the string escapes of the key file: "\\", "\n", "\t", "\r"). A path that is
// not UTF-8 or holds another control character cannot be written.
[[nodiscard]] Result<std::string, std::string> autostart_entry_text(const std::filesystem::path& program);

// The login item as the entry at `entry` (none: no home folder) for `program`. Enabling writes
// the entry atomically (a new file beside it, flushed and renamed over it; mode 0644, the folders
// it needs made 0700); disabling removes it.
std::shared_ptr<LoginItem> xdg_autostart_item(std::optional<std::filesystem::path> entry,
                                              std::optional<std::filesystem::path> program);

}  // namespace corvalin::shell
