#pragma once

// The settings window on Linux: a GTK 3 window holding a WebKitGTK 4.1 web view. The only files
// that include GTK or WebKit are this pair.

#include <memory>
#include <string>

#include "app/shell/backend.hpp"
#include "support/result.hpp"

namespace corvalin::shell::gtk {

// Initialises GTK on the calling thread, which becomes the main thread. Fails when no display
// can be opened.
Result<std::unique_ptr<shell::WindowBackend>, std::string> make_webkit_backend();

}  // namespace corvalin::shell::gtk
