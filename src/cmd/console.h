// What the command line needs of the system: the arguments as UTF-8 text and,
// on Windows, a console to print to (console_posix.cpp, console_win32.cpp).
#pragma once

#include <string>
#include <vector>

#include "log/logger.h"

namespace tavrin::cmd {

// The program's arguments, its name excluded, in UTF-8. On Windows they are
// read from the wide command line, so that a Persian file name survives.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// The Windows program has no console of its own (a double-click opens none);
// started from one, it attaches to it so that help and command-line errors are
// seen there, and output that goes to the console is UTF-8 meanwhile. Streams
// already handed over (a file, a pipe) are kept. Nothing on Linux.
void AttachParentConsole();

// Gives the console back before the window opens: its output code page as it
// was, then detached, so that no console event (Ctrl+C, its close) reaches the
// program any more. Without a console, nothing.
void ReleaseConsole();

// --dev: the console stays for the debug lines, and its events quit the
// program; its output code page is put back when the process ends.
void KeepConsoleForDev(log::Logger& logger);

}  // namespace tavrin::cmd
