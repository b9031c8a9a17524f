#pragma once

// The application's run events and showing the settings window. On the exit event, the last the
// event loop reports, the agent stops accepting phones and withdraws its network presence; the
// exit only tries the locks it needs, so quitting never waits for a command that holds one.

#include "app/shell/application.hpp"

namespace corvalin::desktop {

inline constexpr std::string_view settings_window_label = "settings";

// The run-event handler (main thread): the exit's steps on RunEvent::Exit; a reopen while no
// window is visible shows the settings window; nothing otherwise.
void on_run_event(shell::App& app, shell::RunEvent event);

// Moves the window labelled "settings" to its saved position (when that lies on a monitor), shows
// it and gives it the keyboard focus; nothing when there is no such window. Any thread: the
// framework carries the window calls to the main thread. Every part of the desktop opens the
// window this way: the set-up's window rule, a pairing request, the tray, a reopen and a second
// launch.
void show_settings_window(shell::App& app);

// The single-instance plug-in's callback (a runtime worker): the program was launched again; its
// arguments and working folder have no effect beyond showing the settings window.
void on_second_instance(shell::App& app, const shell::SecondLaunch& launch);

}  // namespace corvalin::desktop
