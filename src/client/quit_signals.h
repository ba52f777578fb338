// SIGTERM (a desktop session ending) and SIGINT (a terminal) end the program
// the way its tray's quit entry does; on Windows, the quit request below, and
// under --dev Ctrl+C, Ctrl+Break and the close of the console it was started
// from, do (quit_signals_posix.cpp, quit_signals_win32.cpp). The
// handler only notes the signal; a task of its own takes it and runs the
// quit, so it works whichever thread the signal lands on, and a signal that
// comes before the watcher starts waits for it.
#pragma once

#include <functional>

namespace tavrin::client {

#ifdef _WIN32
// The quit request on Windows, for installers and scripts: a named event in
// the user's session. Setting it (OpenEventW with EVENT_MODIFY_STATE, then
// SetEvent) quits every running copy of the program in that session as the
// tray's quit entry does (noted as SIGTERM); the name stops opening once the
// last of them has ended. The event stays set while anyone holds it open, and
// a copy started meanwhile quits at once.
inline constexpr const wchar_t* kQuitRequestName = L"Local\\Tavrin.Quit";
#endif

// Installs the handlers (on Windows also the quit request's listener); from
// then on the two signals no longer end the process by themselves. Called
// first thing in main.
void InstallQuitSignals();

// Runs quit(signal) on a task of its own at the first noted signal.
void WatchQuitSignals(std::function<void(int)> quit);

}  // namespace tavrin::client
