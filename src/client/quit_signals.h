// SIGTERM (a desktop session ending) and SIGINT (a terminal) end the program
// the way its tray's quit entry does; on Windows, Ctrl+C, Ctrl+Break and the
// console's close do (quit_signals_posix.cpp, quit_signals_win32.cpp). The
// handler only notes the signal; a task of its own takes it and runs the
// quit, so it works whichever thread the signal lands on, and a signal that
// comes before the watcher starts waits for it.
#pragma once

#include <functional>

namespace tavrin::client {

// Installs the handlers; from then on the two signals no longer end the
// process by themselves. Called first thing in main.
void InstallQuitSignals();

// Runs quit(signal) on a task of its own at the first noted signal.
void WatchQuitSignals(std::function<void(int)> quit);

}  // namespace tavrin::client
