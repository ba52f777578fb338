/*
 * Copies the arguments unconverted, less the program name if present; the console calls do
 * nothing.
 */
#include "cmd/console.h"

namespace tavrin::cmd {

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void AttachParentConsole() {}
void ReleaseConsole() {}
void KeepConsoleForDev(log::Logger&) {}

}  // namespace tavrin::cmd
