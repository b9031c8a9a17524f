#pragma once

// The GTK/WebKit window lives in a module of its own (app/shell/gtk), installed beside the
// program. Only the desktop loads it, so the headless agent and the headless back-end never map
// GTK, WebKit or the libraries they bring.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/asset_map.hpp"
#include "app/shell/backend.hpp"
#include "support/result.hpp"

namespace corvalin::shell {

// The shell's functions the module calls, handed over by the loader: the module links none of the
// shell, so nothing of it (the log, say) exists twice.
struct WindowModuleServices {
  std::optional<ServedAsset> (*serve_asset)(const EmbeddedAssetMap& assets, std::string_view request_path);
  bool (*is_app_origin)(std::string_view uri);
};

// The module's one entry, a C symbol: initialises GTK on the calling thread, which becomes the
// main thread, and hands over a new back-end; null with `error` set when no display can be
// opened.
using WindowModuleEntry = WindowBackend* (*)(const WindowModuleServices& services, std::string* error);
inline constexpr const char* window_module_entry = "corvalin_make_window_backend";

// Loads the module at `file` (kept loaded for the life of the process) and makes the back-end.
// The error text names the file when it is missing or cannot be loaded.
[[nodiscard]] Result<std::unique_ptr<WindowBackend>, std::string> load_window_module(const std::filesystem::path& file);

}  // namespace corvalin::shell
