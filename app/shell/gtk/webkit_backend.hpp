#pragma once

// The settings window on Linux: a GTK 3 window holding a WebKitGTK 4.1 web view, built as the
// window module the desktop loads (app/shell/window_module.hpp). The only files that include GTK
// or WebKit are this folder's.

#include <string>

#include "app/shell/window_module.hpp"

// The module's entry (a WindowModuleEntry): GTK on the calling thread, then a new back-end.
extern "C" corvalin::shell::WindowBackend* corvalin_make_window_backend(
    const corvalin::shell::WindowModuleServices& services, std::string* error);
