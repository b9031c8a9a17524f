#pragma once

// The application's run events and showing the settings window. On the exit event, the last the
// event loop reports, the agent stops accepting phones and withdraws its network presence; the
// exit only tries the locks it needs, so quitting never waits for a command that holds one.

#include "app/shell/application.hpp"

namespace corvalin::desktop {

// The run-event handler (main thread): the exit's steps on RunEvent::Exit, nothing otherwise.
void on_run_event(shell::App& app, shell::RunEvent event);

// Shows the window labelled "settings" and gives it the keyboard focus; nothing when there is no
// such window. (Restoring its saved position first comes with the window-state plug-in.) Any
// thread: the framework carries the window calls to the main thread. Every part of the desktop
// opens the window this way: the set-up's window rule and a pairing request now, later the tray
// and a second launch.
void show_settings_window(shell::App& app);

}  // namespace corvalin::desktop
