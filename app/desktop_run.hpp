#pragma once

// The desktop application's start: logging, the web API address, the application framework with
// its plug-ins, the HTTP client and the handlers, the application context built on a thread of
// its own, then the event loop with the settings window. Main thread only.

namespace corvalin::app {

// Never returns: when the event loop ends the process exits with the loop's code, without running
// static destructors that could race the core's threads.
[[noreturn]] void run_desktop();

}  // namespace corvalin::app
