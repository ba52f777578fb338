// What the command line needs of the system: the arguments as UTF-8 text and,
// on Windows, a console to print to (console_posix.cpp, console_win32.cpp).
#pragma once

#include <string>
#include <vector>

namespace tavrin::cmd {

// The program's arguments, its name excluded, in UTF-8. On Windows they are
// read from the wide command line, so that a Persian file name survives.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// The Windows program has no console of its own (a double-click opens none);
// started from one, it prints help and command-line errors there. Does
// nothing where standard output is already set up, and on Linux.
void AttachParentConsole();

}  // namespace tavrin::cmd
