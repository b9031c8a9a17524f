#pragma once

// The control door's commands for the desktop shell. Each reaches the window and the page through
// the shell's main-thread dispatcher.
//
//   page_invoke {command, args?}  calls a command exactly as the page's bridge would (a call made
//                                 before the page's first document starts waits for it); answers
//                                 {"ok": bool, "value": the command's value or error}
//   page_post {text}              posts a raw text to the bridge's message handler, as any script
//                                 of the page could (with or without the key); answers null
//   emitted_events                every event the shell emitted to the page so far (the last 256)
//   window_state                  the settings window: created, visible (mapped), position, size,
//                                 minimum size hints, title, the web view's document
//   show_window / hide_window
//   request_close                 asks to close the window as its close button does
//   move_window {x, y}            moves the window on the screen
//   eval {script}                 runs an async function body in the page; its value as JSON
//                                 (GTK only)
//   snapshot                      {"png": base64 of a PNG of the web view} (GTK only)
//   quit {code?}                  asks the application to exit

#include <memory>

#include "app/door/registry.hpp"
#include "app/shell/application.hpp"

namespace corvalin::door {

// Registers the commands; call before the application runs (it installs the shell's observers).
void add_shell_commands(DoorRegistry& registry, std::shared_ptr<shell::App> app);

}  // namespace corvalin::door
